#include "engine/transport/tlsmirror/control.h"

#include "engine/component/http/server.h"

namespace zarvo::tlsmirror {

namespace {

Task<void> PlainError(http::ResponseWriter* w, int status, std::string text) {
  w->Headers().emplace_back("Content-Type", "text/plain; charset=utf-8");
  w->Headers().emplace_back("X-Content-Type-Options", "nosniff");
  w->WriteHeader(status);
  text += "\n";
  std::vector<uint8_t> b(text.begin(), text.end());
  co_await w->Write(b);
}

Task<void> HandleControl(std::shared_ptr<EnrollmentProcessor> p, http::ServerRequest* req, http::ResponseWriter* w) {
  std::vector<uint8_t> body, buf(4096);
  for (;;) {
    auto n = co_await req->ReadBody(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_await PlainError(w, 500, "failed to read request body: " + n.error().Text());
      co_return;
    }
    body.insert(body.end(), buf.begin(), buf.begin() + *n);
  }
  auto r = UnmarshalEnrollmentRequest(body);
  if (!r) {
    co_await PlainError(w, 400, "failed to unmarshal request: " + r.error().Text());
    co_return;
  }
  auto v = p->Verify(*r);
  if (!v) {
    co_await PlainError(w, 500, "failed to verify connection enrollment: " + v.error().Text());
    co_return;
  }
  auto answer = MarshalEnrollmentResponse(*v);
  w->Headers().emplace_back("Content-Type", "application/octet-stream");
  w->Headers().emplace_back("Content-Length", std::to_string(answer.size()));
  w->WriteHeader(200);
  if (!answer.empty()) co_await w->Write(answer);
  co_await w->Flush();
}

}  // namespace

Task<Result<void>> ServeEnrollmentControlConnection(Context ctx, net::ConnPtr conn, std::string primaryKey,
                                                    std::shared_ptr<EnrollmentRegistry> registry) {
  auto key = DecodePrimaryKey(primaryKey);
  if (!key) {
    conn->Close();
    co_return Fail(key.error());
  }
  if (!registry) registry = std::make_shared<EnrollmentRegistry>();
  auto processor = registry->ProcessorFor(*key);
  http::Handler handler = [processor](http::ServerRequest& req, http::ResponseWriter& w) {
    return HandleControl(processor, &req, &w);
  };
  auto server = std::make_shared<http::Server>(std::move(handler));
  auto watch = ctx.OnDone([server] { server->Close(); });
  co_await server->ServeConn(conn);
  watch.Release();
  co_return Result<void>{};
}

}  // namespace zarvo::tlsmirror
