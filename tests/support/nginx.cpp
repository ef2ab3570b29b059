#include "tests/support/nginx.h"

#include <chrono>
#include <fstream>

namespace zarvo::testing {

std::string NginxConfig(const std::string& dir, const std::string& servers) {
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  default_type text/plain;\n"
         "  client_body_temp_path " +
         dir +
         "/body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir + "/scgi;\n" + servers + "\n}\n";
}

std::optional<Peer> StartNginx(const std::string& dir, const std::string& root, uint16_t* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpPort();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << NginxConfig(
        dir, "server { listen 127.0.0.1:" + std::to_string(*port) + "; root " + root + "; }");
    auto p = Peer::Start({"nginx", "-p", dir + "/", "-c", conf, "-e", dir + "/error.log"});
    if (p && WaitForTcpPort(*port, std::chrono::seconds(5)) && p->Running()) return p;
  }
  return std::nullopt;
}

std::optional<Peer> StartNginxServers(const std::string& dir,
                                      const std::function<std::string(uint16_t)>& servers, uint16_t* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpPort();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << NginxConfig(dir, servers(*port));
    auto p =
        Peer::Start({"nginx", "-p", dir + "/", "-c", conf, "-e", dir + "/error.log"}, dir + "/nginx.out");
    if (p && WaitForTcpPort(*port, std::chrono::seconds(5)) && p->Running()) return p;
  }
  return std::nullopt;
}

}  // namespace zarvo::testing
