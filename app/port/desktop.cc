#include "app/port/desktop.h"

#include "base/json.h"

namespace quav::port {

std::string NoticeJSON(const Notice& n) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("title");
  w.String(n.Title);
  w.Key("body");
  w.String(n.Body);
  if (n.Background) {
    w.Key("background");
    w.Bool(true);
  }
  if (!n.Session.empty()) {
    w.Key("session");
    w.String(n.Session);
  }
  if (!n.Check.empty()) {
    w.Key("check");
    w.String(n.Check);
  }
  w.EndObject();
  return out;
}

}  // namespace quav::port
