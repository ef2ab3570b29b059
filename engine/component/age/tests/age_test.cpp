/*
 * Checks decryption and identity parsing against files that independent programs produced, plus
 * fixed texts for the strict and pass-through cases. Each fixture runs its tool in a temporary
 * folder, reads keys and armoured files back as strings and hands them to DecryptBytes. To damage
 * a file, a test takes the armour off with Dearmor, edits the binary form and wraps it again with
 * Armor. The plain TEST cases need no external program.
 */
#include "engine/component/age/age.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <random>

#include "engine/common/text/encoding.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::age {
namespace {

using testing::TempDir;

using testing::ShellOutput;

// A file that cannot be opened gives an empty string, so a failed command shows up later, in the
// assertion on its output.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The temporary stream is closed at the end of the statement, so the data is on file before the
// next command reads it. Truncation lets a test reuse a name.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Breaks the base64 at 64 columns: 96 bytes encode to 128 characters and give two full lines, with
// no empty line after them.
std::string Armor(std::string_view bin) {
  std::string b64 = text::StdEncoding.EncodeToString(bin);
  std::string out = std::string(kArmorBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + std::string(kArmorEnd) + "\n";
}

// Keys and files made by the age tools themselves.
class AgePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both macros return from SetUp and keep the test body from running, so no test sees empty
    // keys_ or recipients_.
    if (!testing::FindProgram("age") || !testing::FindProgram("age-keygen")) {
      if (testing::InCI()) GTEST_FAIL() << "age is not installed";
      GTEST_SKIP() << "age is not installed (scripts/setup.sh installs it)";
    }
    // keys_[i] and recipients_[i] belong together. A key entry is the whole key file, comment
    // lines included, so the parser meets these too.
    for (int i = 0; i < 2; i++) {
      std::string f = dir_.File("key" + std::to_string(i));
      ShellOutput("age-keygen -o " + f + " 2>/dev/null");
      keys_.push_back(ReadFile(f));
      std::string r = ShellOutput("age-keygen -y " + f);
      // Encrypt puts the recipient in the middle of a command line, where a newline would end the
      // command early.
      recipients_.push_back(r.substr(0, r.find('\n')));
    }
  }

  // Encrypts with the age command to the given recipients, armoured.
  std::string Encrypt(std::string_view plain, const std::vector<int>& to) {
    // The two names are the same for every call, so a call overwrites the files of the one before;
    // the returned string stays valid.
    std::string in = dir_.File("plain"), out = dir_.File("out.age");
    WriteFile(in, plain);
    std::string cmd = "age -a";
    for (int i : to) cmd += " -r " + recipients_[i];
    ShellOutput(cmd + " -o " + out + " " + in);
    return ReadFile(out);
  }

  TempDir dir_;
  std::vector<std::string> keys_;
  std::vector<std::string> recipients_;
};

// The fixed seed gives the same bytes in every run, and a shorter text is a prefix of a longer
// one.
std::string Random(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(AgePeer, DecryptsFilesOfTheAgeCommand) {
  // Around the 64 KiB chunk size: empty, one byte, exactly one chunk, one
  // byte more, several chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    // 200000 bytes make three full chunks and a last one of 3392.
    std::string plain = Random(n);
    std::string file = Encrypt(plain, {0});
    ASSERT_TRUE(file.starts_with(kArmorBegin)) << file;
    auto got = DecryptBytes(file, {keys_[0]});
    ASSERT_TRUE(got) << n << ": " << got.error().Text();
    EXPECT_EQ(*got, plain) << n;
  }
  // Two recipients; the key list holds a wrong identity and an empty text.
  std::string file = Encrypt("proxies: []\n", {0, 1});
  // Two key files joined form one text with two identities. The empty text is passed over here,
  // although parseIdentities on its own refuses one.
  auto got = DecryptBytes(file, {"", keys_[0] + keys_[1]});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "proxies: []\n");
}

TEST_F(AgePeer, RefusesWrongKeysAndDamagedFiles) {
  std::string plain = Random(150000);  // three chunks
  std::string file = Encrypt(plain, {0});
  EXPECT_EQ(DecryptBytes(file, {}).error().Text(), "no identities specified");
  EXPECT_EQ(DecryptBytes(file, {"", ""}).error().Text(), "no identities specified");
  // With one identity the message adds the reason for the mismatch; with two it becomes the
  // general one checked next.
  EXPECT_EQ(DecryptBytes(file, {keys_[1]}).error().Text(),
            "identity did not match any of the recipients: incorrect identity for recipient block");
  // Two identities that both do not match.
  auto other = DecryptBytes(Encrypt("x", {1}), {keys_[0], keys_[0]});
  EXPECT_EQ(other.error().Text(), "no identity matched any of the recipients");

  auto bin = Dearmor(file);
  ASSERT_TRUE(bin);
  // The first search finds the start of the MAC line and the second its end, so payload is the
  // offset of the first byte after the header, where the nonce begins.
  size_t payload = bin->find("\n---") + 1;
  payload = bin->find('\n', payload) + 1;
  struct Case {
    const char* what;
    std::string bin;
    std::string error;
  };
  std::string flipped_payload = *bin;
  // The nonce takes 16 bytes, so offset 20 lies in the first encrypted chunk.
  flipped_payload[payload + 20] ^= 1;
  std::string flipped_header = *bin;
  flipped_header[3] = 'X';
  std::string flipped_stanza = *bin;
  // The marker has 10 characters, so this changes the third character of the share. Flipping the
  // low bit may give another base64 character ('B' becomes 'C') or an invalid one ('A' becomes
  // '@'); the error varies with the file, and the table leaves it empty.
  flipped_stanza[flipped_stanza.find("-> X25519 ") + 12] ^= 1;
  // A chunk is stored with its 16-byte tag, so a full one takes 65552 bytes.
  const size_t enc_chunk = 65536 + 16;
  // What remains ends on a whole chunk, but one that was not sealed as the last, so the cut is
  // still noticed.
  std::string cut_chunk = bin->substr(0, payload + 16 + 2 * enc_chunk);  // the last chunk dropped
  std::string extended = *bin + bin->substr(payload + 16, enc_chunk);      // a chunk appended
  std::string cut_tail = bin->substr(0, bin->size() - 1);
  std::vector<Case> cases = {
      {"payload byte", flipped_payload, "failed to decrypt and authenticate payload chunk"},
      {"header text", flipped_header, "failed to read header: unexpected intro: \"ageXencryption.o...\""},
      {"stanza share", flipped_stanza, ""},
      {"last chunk dropped", cut_chunk, "failed to decrypt and authenticate payload chunk"},
      {"chunk appended", extended, "failed to decrypt and authenticate payload chunk"},
      {"one byte short", cut_tail, "failed to decrypt and authenticate payload chunk"},
      {"no payload", bin->substr(0, payload), "failed to read nonce"},
  };
  for (const auto& c : cases) {
    // The armour is needed here: DecryptBytes returns unarmoured data unchanged, which would count
    // as success.
    auto r = DecryptBytes(Armor(c.bin), {keys_[0]});
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
  }
  // The header MAC covers the header: another stanza-free edit shows there.
  std::string mac_bad = *bin;
  size_t mac = mac_bad.find("\n--- ") + 5;
  // Swapping 'A' and 'B' is sure to change the value and keeps it valid base64, so the failure
  // comes from the MAC comparison and not from decoding.
  mac_bad[mac] = mac_bad[mac] == 'A' ? 'B' : 'A';
  EXPECT_EQ(DecryptBytes(Armor(mac_bad), {keys_[0]}).error().Text(), "bad header MAC");
}

// Hybrid ML-KEM-768 + X25519 files, made by the age-encryption npm package
// (run by Node.js) as the independent implementation.
class HybridOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CACHE_HOME wins whenever it is set; otherwise the cache is looked for under HOME.
    std::string base = cache ? std::string(cache) : std::string(home ? home : "") + "/.cache";
    module_ = base + "/zarvo/age-oracle/node_modules/age-encryption/dist/index.js";
    if (!testing::FindProgram("node") || !std::ifstream(module_)) {
      if (testing::InCI()) GTEST_FAIL() << "the age-encryption oracle is not installed (scripts/setup.sh)";
      GTEST_SKIP() << "node or the age-encryption oracle is missing (scripts/setup.sh installs them)";
    }
    // The script imports the package by its path, so the temporary folder needs no node_modules.
    // The first two entries of argv, the program and the script, are skipped.
    WriteFile(dir_.File("oracle.mjs"),
              "import { Encrypter, generateHybridIdentity, identityToRecipient, armor } from '" + module_ +
                  "';\n"
                  "import { readFileSync, writeFileSync } from 'fs';\n"
                  "const [, , plain, idOut, fileOut] = process.argv;\n"
                  "const id = await generateHybridIdentity();\n"
                  "const e = new Encrypter();\n"
                  "e.addRecipient(await identityToRecipient(id));\n"
                  "writeFileSync(idOut, id + '\\n');\n"
                  "writeFileSync(fileOut, armor.encode(await e.encrypt(readFileSync(plain))));\n");
  }
  // A fresh hybrid identity and the armoured encryption of plain to it.
  std::pair<std::string, std::string> Encrypt(std::string_view plain) {
    // Each run makes a new identity and overwrites the files; the test can call this twice because
    // the results are returned as strings.
    WriteFile(dir_.File("plain"), plain);
    ShellOutput("node " + dir_.File("oracle.mjs") + " " + dir_.File("plain") + " " + dir_.File("id") + " " +
                dir_.File("file.age"));
    return {ReadFile(dir_.File("id")), ReadFile(dir_.File("file.age"))};
  }

  TempDir dir_;
  std::string module_;
};

TEST_F(HybridOracle, DecryptsAndRefuses) {
  for (size_t n : {size_t{0}, size_t{12}, size_t{70000}}) {
    std::string plain = Random(n);
    auto [id, file] = Encrypt(plain);
    ASSERT_TRUE(id.starts_with("AGE-SECRET-KEY-PQ-1")) << id;
    auto got = DecryptBytes(file, {id});
    ASSERT_TRUE(got) << n << ": " << got.error().Text();
    EXPECT_EQ(*got, plain);
    // Another hybrid identity, and the stanza's encapsulation changed.
    auto [other, unused] = Encrypt("x");
    EXPECT_EQ(DecryptBytes(file, {other}).error().Text(),
              "identity did not match any of the recipients: incorrect identity for recipient block");
    auto bin = Dearmor(file);
    ASSERT_TRUE(bin);
    // The marker has 18 characters, so this is the character at index 12 of the encapsulation.
    // Only the refusal is checked, not its wording.
    size_t at = bin->find("-> mlkem768x25519 ") + 30;
    (*bin)[at] = (*bin)[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(DecryptBytes(Armor(*bin), {id}));
  }
}

TEST(DecryptBytes, PassesThroughWhatIsNotArmoured) {
  std::string begin(kArmorBegin);
  // The second text is the marker one dash short, and the third has a newline before it: only a
  // complete marker at the very start counts as armour. The key list may be empty since nothing is
  // decrypted.
  for (std::string data : {std::string("proxies: []"), begin.substr(0, 33), "\n" + begin + "\nxx\n", std::string()}) {
    auto r = DecryptBytes(data, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
}

TEST(DecryptBytes, ArmourIsStrict) {
  std::string key = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  // 68 is a multiple of four, so the long line is decodable base64 and breaks the 64-column limit
  // alone.
  std::string long_line = std::string(kArmorBegin) + "\n" + std::string(68, 'A') + "\n" + std::string(kArmorEnd) + "\n";
  std::string trailing = std::string(kArmorBegin) + "\nAAAA\n" + std::string(kArmorEnd) + "\nextra";
  std::string no_end = std::string(kArmorBegin) + "\nAAAA\n";
  for (const auto& bad : {long_line, trailing, no_end}) {
    auto r = DecryptBytes(bad, {key});
    EXPECT_FALSE(r) << bad;
  }
}

TEST(parseIdentities, LinesAndErrors) {
  // A key made from 32 bytes of 0x42.
  std::string key = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  // A comment, a blank line and a CR LF ending must not add identities or spoil the key.
  auto ok = parseIdentities("# created: now\n\n" + key + "\r\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->at(0).secret[0], 0x42);
  struct Case {
    std::string text, error;
  };
  std::string bad_sum = key;
  // The key ends in 'X', part of its checksum. 'Y' is a valid character of the same alphabet, so
  // the sum is what fails.
  bad_sum.back() = 'Y';
  std::vector<Case> cases = {
      {"", "no identities found"},
      {"# only a comment\n", "no identities found"},
      {"\nage1notakey", "error at line 2: unknown identity type: \"age1notakey\""},
      {"AGE-SECRET-KEY-2QQQQQQQQQQQQQQQQQQQQQQQ", "error at line 1: unknown identity type: \"AGE-SECRET-KEY-2...\""},
      {bad_sum, "error at line 1: malformed secret key: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = parseIdentities(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zarvo::age
