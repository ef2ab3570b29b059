// DNS numbers (record types, classes, response codes, opcodes) and their
// mnemonics, spelled the way dig and the common DNS tooling print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::dnsmsg {

// Record types.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeMD = 3;
inline constexpr uint16_t TypeMF = 4;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypeMB = 7;
inline constexpr uint16_t TypeMG = 8;
inline constexpr uint16_t TypeMR = 9;
inline constexpr uint16_t TypeNULL = 10;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeHINFO = 13;
inline constexpr uint16_t TypeMINFO = 14;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeRP = 17;
inline constexpr uint16_t TypeAFSDB = 18;
inline constexpr uint16_t TypeRT = 21;
inline constexpr uint16_t TypeNSAPPTR = 23;
inline constexpr uint16_t TypeSIG = 24;
inline constexpr uint16_t TypePX = 26;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeNXT = 30;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeNAPTR = 35;
inline constexpr uint16_t TypeKX = 36;
inline constexpr uint16_t TypeA6 = 38;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeDS = 43;
inline constexpr uint16_t TypeIPSECKEY = 45;
inline constexpr uint16_t TypeRRSIG = 46;
inline constexpr uint16_t TypeNSEC = 47;
inline constexpr uint16_t TypeDNSKEY = 48;
inline constexpr uint16_t TypeHIP = 55;
inline constexpr uint16_t TypeTALINK = 58;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeLP = 107;
inline constexpr uint16_t TypeTKEY = 249;
inline constexpr uint16_t TypeTSIG = 250;
inline constexpr uint16_t TypeIXFR = 251;
inline constexpr uint16_t TypeAXFR = 252;
inline constexpr uint16_t TypeANY = 255;
inline constexpr uint16_t TypeCAA = 257;
inline constexpr uint16_t TypeAMTRELAY = 260;

// Classes.
inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCSNET = 2;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassHESIOD = 4;
inline constexpr uint16_t ClassNONE = 254;
inline constexpr uint16_t ClassANY = 255;

// Response codes (values above 15 need an OPT record to travel).
inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;
inline constexpr int RcodeYXDomain = 6;
inline constexpr int RcodeYXRrset = 7;
inline constexpr int RcodeNXRrset = 8;
inline constexpr int RcodeNotAuth = 9;
inline constexpr int RcodeNotZone = 10;
inline constexpr int RcodeBadSig = 16;
inline constexpr int RcodeBadVers = 16;
inline constexpr int RcodeBadKey = 17;
inline constexpr int RcodeBadTime = 18;
inline constexpr int RcodeBadMode = 19;
inline constexpr int RcodeBadName = 20;
inline constexpr int RcodeBadAlg = 21;
inline constexpr int RcodeBadTrunc = 22;
inline constexpr int RcodeBadCookie = 23;

// Opcodes.
inline constexpr int OpcodeQuery = 0;
inline constexpr int OpcodeIQuery = 1;
inline constexpr int OpcodeStatus = 2;
inline constexpr int OpcodeNotify = 4;
inline constexpr int OpcodeUpdate = 5;

// "A", "HTTPS", ...; "TYPE<n>" for a type without a mnemonic.
std::string TypeToString(uint16_t t);
// "IN", "CH", ...; "CLASS<n>" otherwise.
std::string ClassToString(uint16_t c);
// "NOERROR", "SERVFAIL", ...; "RCODE<n>" otherwise.
std::string RcodeToString(int rcode);
// "QUERY", "NOTIFY", ...; empty for an unassigned opcode.
std::string OpcodeToString(int opcode);

// True when the type has a mnemonic (the library knows the type).
bool KnownType(uint16_t t);

// Mnemonic (exact, upper case) or "TYPE<n>" back to the number.
std::optional<uint16_t> StringToType(std::string_view s);
std::optional<uint16_t> StringToClass(std::string_view s);
std::optional<int> StringToRcode(std::string_view s);

}  // namespace zarvo::dnsmsg
