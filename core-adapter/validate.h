// Validation of a candidate engine configuration in a child process of its
// own, so that a parser fault or a runaway document cannot take the core
// down: the parent side (the validator installed in the core object) and
// the child side (the --validate run mode).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/engine.h"

namespace zarvo::coreadapter {

// The child reads at most this many bytes of candidate.
inline constexpr size_t kMaxCandidate = 10u << 20;

struct ValidatorOptions {
  // The program to start and the arguments before --validate; empty: this
  // program again. Tests put stand-in children here.
  std::string program;
  std::vector<std::string> leading_args;
  std::chrono::milliseconds deadline{30'000};
};

// The data folder's geo databases (the files the engine looks up by name,
// in any letter case) linked into validator_dir, a folder strictly inside
// data_dir, so that a child validating a profile with geo rules finds them
// instead of downloading. Only regular files are lent (a link or folder of
// such a name is not); an entry that cannot be linked is skipped. The links
// go with the folder. An error when validator_dir is not inside data_dir.
Result<void> PinValidationGeoFiles(const std::string& data_dir, const std::string& validator_dir);

// The validator bound to a data folder.
Validator isolatedValidator(std::string data_dir, ValidatorOptions options = {});

// The engine parser's check of rendered bytes: INVALID_CONFIG
// "Harlun 配置校验失败：…" for a document the parser refuses.
Result<void> validateNormalized(std::string_view rendered);

// The child's work: initialise the core object on the folder, parse the
// candidate; the reply envelope text. home_dir, when given, is the data
// folder the engine will run with: the candidate's file paths are resolved
// and checked against it, as the start does, while the core object and the
// engine's own files stay in data_dir.
std::string ValidateStandalone(Engine& engine, std::string_view data_dir, std::string_view candidate,
                               std::string_view home_dir = {});

// The --validate run mode: runs `prepare` (the process set-up this mode
// needs), reads standard input (bounded), validates against home_dir (see
// ValidateStandalone), writes one reply line on standard output. Always exit
// code 0: whatever fails, a thread that cannot be started under a process
// limit too, is told on the reply line.
int RunValidationChild(Engine& engine, std::string_view data_dir, std::string_view home_dir = {},
                       const std::function<void()>& prepare = {});

// The engine configuration parser on rendered bytes (its own file: the
// parser is a separate part of the engine).
Result<void> parseEngineConfig(std::string_view rendered);
// Installs the engine's nameserver reader (the engine's own hook and the
// one the DNS overrides are checked with). Once, at start, before requests
// are served.
void installEngineParsers();

}  // namespace zarvo::coreadapter
