// The core process's entry: switches, run modes and the stop client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

struct Switches {
  std::string data_dir;
  // With --validate: the data folder the candidate's file paths are judged
  // by (the parent's own); empty: data_dir.
  std::string home_dir;
  bool validate = false;
  bool routing_script = false;
  bool stdio = false;
  bool desktop_stdio = false;
  bool shutdown = false;
  bool enable_tun = false;
  std::string owner_sid;
  std::string ready_event;
};

struct ParsedSwitches {
  Switches switches;
  // Set when the process ends here: the exit code and what goes to
  // standard error (usage text or a complaint).
  bool exit = false;
  int exit_code = 0;
  std::string message;
};

// The platform's switch syntax: one or two dashes, a text value after "="
// or as the next argument, a plain switch on alone or with =true/=false;
// parsing stops at the first argument that is not a switch.
ParsedSwitches ParseSwitches(const std::vector<std::string>& args, const std::string& default_data_dir);

// The user's configuration folder joined with zarvo/core, or the relative
// zarvo/core when there is none.
std::string DefaultDataDir();

// Runs the process; the exit code.
int RunCore(const std::vector<std::string>& args);

}  // namespace zarvo::coreadapter
