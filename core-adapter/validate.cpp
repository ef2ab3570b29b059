#include "core-adapter/validate.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core-adapter/dispatch.h"
#include "engine/common/text/unicode.h"
#include "engine/constant/path/path.h"
#include "platform/child.h"

namespace zarvo::coreadapter {

namespace fs = std::filesystem;

Result<void> validateNormalized(std::string_view rendered) {
  auto r = parseEngineConfig(rendered);
  if (r) return {};
  // A parser that is not there is not a verdict on the candidate.
  if (const protocol::APIError* api = protocol::OwnAPIError(r.error()); api && api->code == "NOT_IMPLEMENTED")
    return r;
  return Fail(protocol::NewAPIError("INVALID_CONFIG", "Harlun 配置校验失败：" + r.error().Text(), false));
}

std::string ValidateStandalone(Engine& engine, std::string_view data_dir, std::string_view candidate,
                               std::string_view home_dir) {
  if (auto r = engine.Initialize(data_dir); !r)
    return protocol::encodeReply(protocol::envelopeOf(Fail(r.error())));
  if (!home_dir.empty()) {
    std::error_code ec;
    fs::path home = fs::absolute(fs::path(home_dir), ec).lexically_normal();
    std::string root = ec ? std::string(home_dir) : home.string();
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    path::Path().SetConfigPathRoot(std::move(root));
  }
  auto v = validateNormalized(candidate);
  if (!v) return protocol::encodeReply(protocol::envelopeOf(Fail(v.error())));
  return protocol::encodeReply(protocol::envelopeOf(protocol::RawJSON{"{\"valid\":true}"}));
}

namespace {

std::string validationChildReply(Engine& engine, std::string_view data_dir, std::string_view home_dir,
                                 const std::function<void()>& prepare) {
  if (prepare) prepare();
  std::string input;
  bool failed = false;
  char buf[65536];
  while (input.size() <= kMaxCandidate) {
    size_t want = std::min(sizeof buf, kMaxCandidate + 1 - input.size());
    size_t n = std::fread(buf, 1, want, stdin);
    input.append(buf, n);
    if (n < want) {
      failed = std::ferror(stdin) != 0;
      break;
    }
  }
  if (failed || input.size() > kMaxCandidate)
    return R"({"ok":false,"error":{"code":"INVALID_CONFIG","message":"候选读取失败或过大","retryable":false}})";
  return ValidateStandalone(engine, data_dir, input, home_dir);
}

}  // namespace

int RunValidationChild(Engine& engine, std::string_view data_dir, std::string_view home_dir,
                       const std::function<void()>& prepare) {
  std::string line;
  try {
    line = validationChildReply(engine, data_dir, home_dir, prepare);
  } catch (const std::exception& e) {
    line = protocol::encodeReply(protocol::envelopeOf(
        Fail(protocol::NewAPIError("VALIDATION_FAILED", std::string("隔离配置校验进程失败：") + e.what(), true))));
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

namespace {

// Removes the scratch folder on every way out.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<void> RunIsolated(const std::string& data_dir, const ValidatorOptions& opts, std::string_view candidate) {
  std::string program = opts.program;
  if (program.empty()) {
    auto self = platform::SelfExecutablePath();
    if (!self) return Fail(self.error());
    program = *self;
  }
  auto dir = platform::MakePrivateTempDir(data_dir, "validate-");
  if (!dir) return Fail(protocol::NewAPIError("STORAGE_ERROR", "无法创建隔离校验目录", true));
  ScratchDir scratch{*dir};
  // The child sees the geo databases of the data folder; without them it
  // works in an empty folder of its own.
  std::string child_dir = scratch.path;
  if (!PinValidationGeoFiles(data_dir, scratch.path)) {
    auto empty = platform::MakePrivateTempDir(scratch.path, "empty-");
    if (!empty) return Fail(protocol::NewAPIError("STORAGE_ERROR", "无法创建隔离校验目录", true));
    child_dir = *empty;
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), opts.leading_args.begin(), opts.leading_args.end());
  // The candidate's file paths are judged by the data folder the engine
  // runs with, not by the scratch folder, so that what validates starts.
  args.insert(args.end(), {"--validate", "--data-dir", child_dir, "--home-dir", data_dir});
  // The reply is one short line; far more output is not a reply.
  auto out = platform::RunChild(program, args, candidate, opts.deadline, 1u << 20);
  if (out && out->timed_out)
    return Fail(protocol::NewAPIError("VALIDATION_TIMEOUT", "隔离配置校验超时，当前连接保持运行", true));
  if (!out || !out->started || !out->exited || out->exit_code != 0)
    return Fail(protocol::NewAPIError("VALIDATION_FAILED", "隔离配置校验进程失败", true));
  const Error invalid = protocol::NewAPIError("VALIDATION_FAILED", "隔离校验返回了无效结果", true);
  if (!protocol::CheckJSON(out->output)) return Fail(invalid);
  bool ok = false;
  protocol::RawJSON data, error;
  const protocol::JSONField fields[] = {{"ok", &ok}, {"data", &data}, {"error", &error}};
  if (!protocol::DecodeJSONObject(out->output, "Reply", fields)) return Fail(invalid);
  if (ok) return {};
  if (error.empty() || error.bytes == "null")
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "候选配置无效", false));
  protocol::APIError api;
  const protocol::JSONField efields[] = {
      {"code", &api.code}, {"message", &api.message}, {"retryable", &api.retryable}};
  if (!protocol::DecodeJSONObject(error.bytes, "APIError", efields)) return Fail(invalid);
  return Fail(protocol::NewAPIError(api.code, api.message, api.retryable));
}

}  // namespace

Result<void> PinValidationGeoFiles(const std::string& data_dir, const std::string& validator_dir) {
  // The names of the geo file table; the engine finds them in any letter
  // case, so they are matched that way here too.
  static constexpr std::string_view kGeoFiles[] = {"geoip.vexadb", "country.mmdb", "geoip.db",    "asn.mmdb",
                                                   "geoip.dat",    "geosite.dat",  "bundlehrs.7z"};
  const fs::path root = fs::path(data_dir).lexically_normal();
  const fs::path rel = fs::path(validator_dir).lexically_normal().lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || rel.is_absolute())
    return Fail(Errorf("invalid argument: {} is not inside {}", validator_dir, data_dir));
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};  // nothing to lend
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    bool wanted = false;
    for (std::string_view g : kGeoFiles) wanted = wanted || text::EqualFold(name, g);
    // Regular files only: a link could lend something outside the folder.
    if (!wanted || e.symlink_status(ec).type() != fs::file_type::regular) continue;
    // A hard link, not a copy: the files may be large. Nothing writes a geo
    // file in place (updates replace it by rename), so the child cannot
    // change the data folder's copy through it.
    fs::create_hard_link(e.path(), fs::path(validator_dir) / name, ec);
  }
  return {};
}

Validator isolatedValidator(std::string data_dir, ValidatorOptions options) {
  return [dir = std::move(data_dir), opts = std::move(options)](std::string_view candidate) {
    return RunIsolated(dir, opts, candidate);
  };
}

}  // namespace zarvo::coreadapter
