// The host client over a Unix socket, beside a raw libcurl call of the same request:
// - typed calls per second and the 99th percentile of one call with 1 and 32 client threads
//   (every call a connection of its own, as the client makes them), against a server that
//   answers a fixed session;
// - decoding MB/s of success answers of 1 to 8 MiB (the required-field check included).
// Goal: the client adds under 20 % to the raw libcurl call of the same request.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/pkg/client/client.h"
#include "base/error.h"
#include "base/http.h"
#include "bench/load_rig.h"
#include "bench/socket_rig.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"
#include "server/api/model/session.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON value of the record type with every required field (and, near the top, the optional
// ones too), lists of records holding `items` elements at the top level and one below.
void Sample(const api::model::RecordDesc& desc, std::string& out, int depth, int items);

void SampleValue(const api::model::FieldDesc& f, api::model::Kind kind, std::string& out, int depth,
                 int items) {
  using api::model::Kind;
  switch (kind) {
    case Kind::kString:
      out += "\"a sample text of some length, as titles and paths are\"";
      break;
    case Kind::kBool:
      out += "true";
      break;
    case Kind::kI8:
    case Kind::kI32:
    case Kind::kI64:
      out += "42";
      break;
    case Kind::kDouble:
      out += "1.5";
      break;
    case Kind::kBinary:
      out += "\"\"";
      break;
    case Kind::kEnum:
      out += std::to_string(
          f.enumeration()->values().empty() ? 0 : f.enumeration()->values().back().number);
      break;
    case Kind::kRecord:
      Sample(*f.record(), out, depth + 1, items);
      break;
    default:
      out += "null";
      break;
  }
}

void Sample(const api::model::RecordDesc& desc, std::string& out, int depth, int items) {
  using api::model::Kind;
  out += '{';
  bool first = true;
  for (const api::model::FieldDesc& f : desc.fields()) {
    if (f.optional && depth > 1) continue;
    if (f.kind == Kind::kRecord && depth > 5) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.wire_name();
    out += "\":";
    if (f.kind == Kind::kList) {
      out += '[';
      int n = f.elem == Kind::kRecord ? (depth == 0 ? items : std::min(items, 1)) : 2;
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        SampleValue(f, f.elem, out, depth, 1);
      }
      out += ']';
    } else if (f.kind == Kind::kMap) {
      out += "{}";
    } else {
      SampleValue(f, f.kind, out, depth, items);
    }
  }
  out += '}';
}

using benchrig::Figures;
using benchrig::Load;

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same request as the client sends, made with libcurl alone: a handle of its own, the same
// headers, the whole body gathered.
void RawCall(const std::string& socket, const std::string& url, const std::string& token) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Connection: close");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) throw base::Error("bench: the raw call failed");
}

void Calls() {
  std::string answer;
  Sample(api::GetSessionResult::kDescription, answer, 0, 2);
  auto handler = std::make_shared<base::http::HandlerFunc>(
      [&](base::http::ResponseWriter& w, base::http::Request&) {
        w.Headers().Set("Content-Type", "application/json");
        w.Write(answer);
      });
  std::string dir = benchrig::TempDir();
  std::string socket = dir + "/host.sock";
  httpapi::ServerOptions so;
  so.connection_limit = 128;
  httpapi::Server server(handler, so);
  server.ListenUnix(socket);

  const std::string token(64, 'a');
  client::Client c = client::Client::NewSocket(socket, token);
  base::Context ctx;
  auto typed = [&] { c.GetSession(ctx, "se_1"); };
  const std::string url = std::string(client::kSocketBase) + "/session/v1/sessions/se_1";
  auto raw = [&] { RawCall(socket, url, token); };
  typed();
  raw();

  std::printf("calls: GetSession over a Unix socket, %zu answer bytes\n", answer.size());
  for (int threads : {1, 32}) {
    Load(threads, std::chrono::milliseconds(300), typed);  // warm
    Figures t = Load(threads, std::chrono::seconds(2), typed);
    Figures r = Load(threads, std::chrono::seconds(2), raw);
    std::printf(
        "  %2d thread(s): client %8.0f calls/s p99 %7.0f us | raw libcurl %8.0f calls/s p99 %7.0f "
        "us | client adds %+.1f %% per call, %+.1f %% at p99\n",
        threads, t.per_second, t.p99_us, r.per_second, r.p99_us,
        (r.per_second / t.per_second - 1) * 100, (t.p99_us / r.p99_us - 1) * 100);
  }
  server.Close();
  std::filesystem::remove_all(dir);
}

void Decoding() {
  std::printf("decoding: ListSessionsResult answers, checks included\n");
  const api::model::RecordDesc& desc = api::ListSessionsResult::kDescription;
  std::string one;
  Sample(desc, one, 0, 1);
  std::string two;
  Sample(desc, two, 0, 2);
  const size_t per_item = two.size() - one.size();
  for (size_t mib : {1, 2, 4, 8}) {
    const size_t want = mib << 20;
    int items = static_cast<int>((want - one.size()) / per_item) + 1;
    std::string body;
    Sample(desc, body, 0, items);
    while (body.size() > want) {
      body.clear();
      Sample(desc, body, 0, --items);
    }
    int rounds = 0;
    auto s = Clock::now();
    while (Clock::now() - s < std::chrono::seconds(1) || rounds < 3) {
      api::ListSessionsResult out;
      client::DecodeResult(body, &desc, &out);
      ++rounds;
    }
    double secs = std::chrono::duration<double>(Clock::now() - s).count();
    std::printf("  %zu MiB (%d sessions): %7.1f MB/s\n", mib, items,
                static_cast<double>(body.size()) * rounds / secs / 1e6);
  }
}

}  // namespace
}  // namespace quav

int main() {
  try {
    quav::Calls();
    quav::Decoding();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
