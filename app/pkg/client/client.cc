#include "app/pkg/client/client.h"

#include <utility>

#include "app/internal/httpclient/client.h"

namespace quav::client {

Client Client::NewSocket(std::string socket, std::string token) {
  return NewSocketWith(std::move(socket), [token = std::move(token)] { return token; });
}

Client Client::NewSocketWith(std::string socket, TokenSource token) {
  Client c;
  httpclient::Options o;
  o.unix_socket = socket;
  o.system_roots = false;
  c.http_ = std::make_shared<httpclient::Client>(std::move(o));
  c.socket_ = std::move(socket);
  c.token_ = std::move(token);
  return c;
}

Client Client::NewInProcess(std::shared_ptr<base::http::Handler> handler) {
  Client c;
  c.handler_ = std::move(handler);
  return c;
}

std::string Client::DoJSON(const base::Context&, std::string_view, std::string_view,
                           const Query&, const std::optional<std::string>&) const {
  throw base::Error("client: calls are not built yet");
}

}  // namespace quav::client
