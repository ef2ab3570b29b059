/*
 * Converts DNS numbers to their mnemonics and back by scanning small constant tables of number and
 * name pairs. The ToString functions look a value up by number and, opcodes apart, fall back to a
 * generic form such as TYPE300 or CLASS7. The StringTo functions search the same tables by exact
 * name; for types and classes a miss goes on to Numbered, which reads that generic form back. No
 * function changes any state, so calls can come in any order.
 */
#include "lib/dnsmsg/types.h"

#include <array>
#include <charconv>
#include <utility>

namespace zarvo::dnsmsg {
namespace {

struct Entry {
  uint16_t value;
  std::string_view name;
};

// Every type the library has a mnemonic for (and so "knows").
constexpr std::array kTypes = std::to_array<Entry>({
    {0, "None"},      {1, "A"},          {2, "NS"},           {3, "MD"},        {4, "MF"},
    {5, "CNAME"},     {6, "SOA"},        {7, "MB"},           {8, "MG"},        {9, "MR"},
    {10, "NULL"},     {12, "PTR"},       {13, "HINFO"},       {14, "MINFO"},    {15, "MX"},
    {16, "TXT"},      {17, "RP"},        {18, "AFSDB"},       {19, "X25"},      {20, "ISDN"},
    {21, "RT"},       {23, "NSAP-PTR"},  {24, "SIG"},         {25, "KEY"},      {26, "PX"},
    {27, "GPOS"},     {28, "AAAA"},      {29, "LOC"},         {30, "NXT"},      {31, "EID"},
    {32, "NIMLOC"},   {33, "SRV"},       {34, "ATMA"},        {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},     {39, "DNAME"},     {41, "OPT"},         {42, "APL"},      {43, "DS"},
    {44, "SSHFP"},    {45, "IPSECKEY"},  {46, "RRSIG"},       {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"},    {50, "NSEC3"},     {51, "NSEC3PARAM"},  {52, "TLSA"},     {53, "SMIMEA"},
    {55, "HIP"},      {56, "NINFO"},     {57, "RKEY"},        {58, "TALINK"},   {59, "CDS"},
    {60, "CDNSKEY"},  {61, "OPENPGPKEY"}, {62, "CSYNC"},      {63, "ZONEMD"},   {64, "SVCB"},
    {65, "HTTPS"},    {99, "SPF"},       {100, "UINFO"},      {101, "UID"},     {102, "GID"},
    {103, "UNSPEC"},  {104, "NID"},      {105, "L32"},        {106, "L64"},     {107, "LP"},
    {108, "EUI48"},   {109, "EUI64"},    {249, "TKEY"},       {250, "TSIG"},    {251, "IXFR"},
    {252, "AXFR"},    {253, "MAILB"},    {254, "MAILA"},      {255, "ANY"},     {256, "URI"},
    {257, "CAA"},     {258, "AVC"},      {260, "AMTRELAY"},   {32768, "TA"},    {32769, "DLV"},
    {65535, "Reserved"},
});

constexpr std::array kClasses = std::to_array<Entry>({
    {1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"},
});

constexpr std::array kRcodes = std::to_array<Entry>({
    {0, "NOERROR"},   {1, "FORMERR"},  {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},
    {5, "REFUSED"},   {6, "YXDOMAIN"}, {7, "YXRRSET"},  {8, "NXRRSET"},  {9, "NOTAUTH"},
    {10, "NOTZONE"},  {16, "BADSIG"},  {17, "BADKEY"},  {18, "BADTIME"}, {19, "BADMODE"},
    {20, "BADNAME"},  {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
});

constexpr std::array kOpcodes = std::to_array<Entry>({
    {0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"},
});

template <size_t N>
const Entry* ByValue(const std::array<Entry, N>& table, uint32_t v) {
  // v is 32 bits wide so that a larger number is not cut down to a table value: 65536 finds
  // nothing instead of matching 0. The pointer returned leads into a constant table and stays
  // valid.
  for (const Entry& e : table)
    if (e.value == v) return &e;
  return nullptr;
}

template <size_t N>
const Entry* ByName(const std::array<Entry, N>& table, std::string_view s) {
  for (const Entry& e : table)
    if (e.name == s) return &e;
  return nullptr;
}

// "<prefix><decimal>" within 16 bits.
std::optional<uint16_t> Numbered(std::string_view s, std::string_view prefix) {
  // The prefix alone, as in "TYPE", has no digits and is refused.
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = s.substr(prefix.size());
  uint32_t v = 0;
  // from_chars takes no sign or leading space and reports overflow through ec. The check on p
  // refuses trailing text: "TYPE12x" stops at the x. "TYPE65535" passes, "TYPE65536" does not.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string TypeToString(uint16_t t) {
  if (const Entry* e = ByValue(kTypes, t)) return std::string(e->name);
  return "TYPE" + std::to_string(t);
}

std::string ClassToString(uint16_t c) {
  if (const Entry* e = ByValue(kClasses, c)) return std::string(e->name);
  return "CLASS" + std::to_string(c);
}

std::string RcodeToString(int rcode) {
  if (rcode >= 0)
    if (const Entry* e = ByValue(kRcodes, static_cast<uint32_t>(rcode))) return std::string(e->name);
  return "RCODE" + std::to_string(rcode);
}

std::string OpcodeToString(int opcode) {
  if (opcode >= 0)
    if (const Entry* e = ByValue(kOpcodes, static_cast<uint32_t>(opcode))) return std::string(e->name);
  // No number fallback here: opcode 3 gives an empty string.
  return {};
}

// Depends on the table, not on the constants in types.h: 38 has the constant TypeA6 but no row, so
// it counts as unknown and prints as TYPE38.
bool KnownType(uint16_t t) { return ByValue(kTypes, t) != nullptr; }

std::optional<uint16_t> StringToType(std::string_view s) {
  if (const Entry* e = ByName(kTypes, s)) return e->value;
  return Numbered(s, "TYPE");
}

std::optional<uint16_t> StringToClass(std::string_view s) {
  if (const Entry* e = ByName(kClasses, s)) return e->value;
  return Numbered(s, "CLASS");
}

std::optional<int> StringToRcode(std::string_view s) {
  if (const Entry* e = ByName(kRcodes, s)) return e->value;
  // Rcodes have no numeric form on input, so "RCODE11" gives nullopt.
  return std::nullopt;
}

}  // namespace zarvo::dnsmsg
