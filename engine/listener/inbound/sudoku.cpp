#include "engine/listener/inbound/sudoku.h"

#include "engine/common/text/unicode.h"

namespace zarvo::linbound {

namespace {

// The servers of one inbound, one per address, in start order.
class SudokuServers final : public constant::MultiAddrListener {
 public:
  SudokuServers(std::vector<std::shared_ptr<sing_sudoku::Listener>> servers, std::string config)
      : servers_(std::move(servers)), config_(std::move(config)) {}
  std::vector<netip::AddrPort> AddrList() const override {
    std::vector<netip::AddrPort> out;
    for (const auto& s : servers_)
      for (const auto& a : s->AddrList()) out.push_back(a);
    return out;
  }
  Result<void> Close() override { return CloseAll(servers_); }
  std::string Config() const override { return config_; }

  static Result<void> CloseAll(const std::vector<std::shared_ptr<sing_sudoku::Listener>>& servers) {
    std::vector<std::string> errs;
    for (const auto& s : servers)
      if (auto r = s->Close(); !r) errs.push_back(r.error().Text());
    if (errs.empty()) return {};
    return Fail(Error(JoinLines(errs)));
  }
  static std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

 private:
  std::vector<std::shared_ptr<sing_sudoku::Listener>> servers_;
  std::string config_;
};

std::string TrimmedText(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A listen text that names the servers' addresses itself, as
// "127.0.0.1:7001,127.0.0.1:7002" (an item without a port takes the
// entry's ports): one "ip:port" per server, joined by ",", and the first
// one's IP. None for a single IP or an empty text, which the common base
// reads.
struct Listed {
  std::string addresses;
  std::string firstIP;
};

Result<std::optional<Listed>> ListedAddresses(const BaseOption& o) {
  const std::string_view listen = text::TrimSpace(o.Listen);
  if (listen.empty() || netip::ParseAddr(listen)) return std::optional<Listed>();
  Listed out;
  auto add = [&out](const netip::Addr& ip, const std::string& a) {
    if (out.addresses.empty()) out.firstIP = ip.ToString();
    out.addresses += (out.addresses.empty() ? "" : ",") + a;
  };
  for (size_t from = 0;;) {
    const size_t comma = listen.find(',', from);
    const std::string_view item = text::TrimSpace(
        listen.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (auto ip = netip::ParseAddr(item)) {
      BaseOption one = o;
      one.Listen = std::string(item);
      auto b = Base::New(std::make_shared<BaseOption>(std::move(one)));
      if (!b) return Fail(b.error());
      for (const auto& a : b->Addresses()) add(*ip, a);
    } else {
      auto ap = netip::ParseAddrPort(item);
      if (!ap) return Fail(ap.error());
      add(ap->addr(), netip::JoinHostPort(ap->addr().ToString(), std::to_string(ap->port())));
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return std::optional<Listed>(std::move(out));
}

}  // namespace

const structure::RecordInfo& SudokuHTTPMaskOptions::Fields() {
  using S = SudokuHTTPMaskOptions;
  static const structure::RecordInfo info(
      "SudokuHTTPMaskOptions",
      {
          structure::Field<&S::Disable>("Disable", R"(inbound:"disable,omitempty")"),
          structure::Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
          structure::Field<&S::PathRoot>("PathRoot", R"(inbound:"path-root,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& SudokuOption::Fields() {
  using S = SudokuOption;
  static const structure::RecordInfo info(
      "SudokuOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Key>("Key", R"(inbound:"key")"),
          structure::Field<&S::AEADMethod>("AEADMethod", R"(inbound:"aead-method,omitempty")"),
          structure::Field<&S::PaddingMin>("PaddingMin", R"(inbound:"padding-min,omitempty")"),
          structure::Field<&S::PaddingMax>("PaddingMax", R"(inbound:"padding-max,omitempty")"),
          structure::Field<&S::TableType>("TableType", R"(inbound:"table-type,omitempty")"),
          structure::Field<&S::HandshakeTimeoutSecond>("HandshakeTimeoutSecond",
                                                       R"(inbound:"handshake-timeout,omitempty")"),
          structure::Field<&S::EnablePureDownlink>("EnablePureDownlink",
                                                   R"(inbound:"enable-pure-downlink,omitempty")"),
          structure::Field<&S::CustomTable>("CustomTable", R"(inbound:"custom-table,omitempty")"),
          structure::Field<&S::CustomTables>("CustomTables", R"(inbound:"custom-tables,omitempty")"),
          structure::Field<&S::DisableHTTPMask>("DisableHTTPMask",
                                                R"(inbound:"disable-http-mask,omitempty")"),
          structure::Field<&S::HTTPMaskMode>("HTTPMaskMode", R"(inbound:"http-mask-mode,omitempty")"),
          structure::Field<&S::PathRoot>("PathRoot", R"(inbound:"path-root,omitempty")"),
          structure::Field<&S::Fallback>("Fallback", R"(inbound:"fallback,omitempty")"),
          structure::Field<&S::HTTPMaskOptions>("HTTPMaskOptions", R"(inbound:"httpmask,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      });
  return info;
}

value::Mapping SudokuOption::ToValue() const {
  auto m = base.ToValue();
  auto opt = [](const auto& v) { return v ? value::Value(*v) : value::Value(nullptr); };
  m.Set("Key", Key);
  m.Set("AEADMethod", AEADMethod);
  m.Set("PaddingMin", opt(PaddingMin));
  m.Set("PaddingMax", opt(PaddingMax));
  m.Set("TableType", TableType);
  m.Set("HandshakeTimeoutSecond", opt(HandshakeTimeoutSecond));
  m.Set("EnablePureDownlink", opt(EnablePureDownlink));
  m.Set("CustomTable", CustomTable);
  value::Sequence tables;
  for (const auto& t : CustomTables) tables.push_back(t);
  m.Set("CustomTables", std::move(tables));
  m.Set("DisableHTTPMask", DisableHTTPMask);
  m.Set("HTTPMaskMode", HTTPMaskMode);
  m.Set("PathRoot", PathRoot);
  m.Set("Fallback", Fallback);
  if (HTTPMaskOptions) {
    m.Set("HTTPMaskOptions", value::Mapping{{"Disable", HTTPMaskOptions->Disable},
                                            {"Mode", HTTPMaskOptions->Mode},
                                            {"PathRoot", HTTPMaskOptions->PathRoot}});
  } else {
    m.Set("HTTPMaskOptions", nullptr);
  }
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  return m;
}

Result<std::shared_ptr<Sudoku>> Sudoku::New(std::shared_ptr<SudokuOption> opt) {
  if (opt->Key.empty()) return Fail(Error("sudoku inbound requires key"));
  auto listed = ListedAddresses(opt->base);
  if (!listed) return Fail(listed.error());
  // With listed addresses the common base keeps the rest of the entry (name,
  // routing mark) and the first address's IP; the servers take the list.
  std::shared_ptr<BaseOption> baseOpt(opt, &opt->base);
  if (*listed) {
    baseOpt = std::make_shared<BaseOption>(opt->base);
    baseOpt->Listen = (*listed)->firstIP;
    baseOpt->Port.clear();
  }
  auto b = Base::New(baseOpt);
  if (!b) return Fail(b.error());
  sing_sudoku::SudokuServer s;
  s.Enable = true;
  s.Listen = *listed ? (*listed)->addresses : b->RawAddress();
  s.Key = opt->Key;
  s.AEADMethod = opt->AEADMethod;
  s.PaddingMin = opt->PaddingMin;
  s.PaddingMax = opt->PaddingMax;
  s.TableType = opt->TableType;
  s.HandshakeTimeoutSecond = opt->HandshakeTimeoutSecond;
  s.EnablePureDownlink = opt->EnablePureDownlink;
  s.CustomTable = opt->CustomTable;
  s.CustomTables = opt->CustomTables;
  s.DisableHTTPMask = opt->DisableHTTPMask;
  s.HTTPMaskMode = opt->HTTPMaskMode;
  s.PathRoot = TrimmedText(opt->PathRoot);
  s.Fallback = TrimmedText(opt->Fallback);
  if (const auto& h = opt->HTTPMaskOptions) {
    s.DisableHTTPMask = h->Disable;
    if (!h->Mode.empty()) s.HTTPMaskMode = h->Mode;
    if (auto root = TrimmedText(h->PathRoot); !root.empty()) s.PathRoot = root;
  }
  s.MuxOption = opt->MuxOption.Build();
  return std::shared_ptr<Sudoku>(new Sudoku(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Sudoku::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                       constant::TunnelPtr tunnel,
                                                       inbound::Additions additions) const {
  if (server_.Key.empty()) return Fail(Error("sudoku inbound requires key"));
  std::vector<std::shared_ptr<sing_sudoku::Listener>> started;
  std::vector<std::string> errs;
  size_t from = 0;
  for (;;) {
    const size_t comma = server_.Listen.find(',', from);
    sing_sudoku::SudokuServer one = server_;
    one.Listen = server_.Listen.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    auto l = sing_sudoku::New(lc, one, tunnel, additions);
    if (l) {
      started.push_back(std::move(*l));
    } else {
      errs.push_back(l.error().Text());
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (!errs.empty()) {
    (void)SudokuServers::CloseAll(started);
    return Fail(Error(SudokuServers::JoinLines(errs)));
  }
  return sing::MultiAddrListenerPtr(std::make_shared<SudokuServers>(std::move(started), server_.String()));
}

}  // namespace zarvo::linbound
