// Files of a read-only tree served over HTTP with a gzip copy made once per file: the content
// type is worked out once, text-like files are compressed once and their compressed bytes kept,
// and each request gets the compressed bytes when it accepts gzip, the plain ones otherwise, with
// ranges, conditional requests and HEAD handled by the content server.
//
//   gzipped::Files files(std::make_shared<gzipped::MemoryTree>(bundle));
//   try {
//     files.Serve(w, r, "assets/app.js");
//   } catch (...) {
//     // nothing was written: answer the failure
//   }
#pragma once

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/gzipped/tree.h"
#include "base/http.h"

namespace quav::gzipped {

// Whether a request with these headers takes gzip: the first "gzip" or "x-gzip" element of
// Accept-Encoding decides (taken unless its q is 0 or not a number), else the last "*" element,
// else no.
bool AcceptsGzip(const base::http::Header& headers);

// The content type of a file: by its name's ending, else sniffed from its first bytes.
std::string ContentType(std::string_view name, std::string_view bytes);

// The compressed form of the bytes: gzip at the default level.
std::string Gzip(std::string_view bytes);

// The writer of a gzip answer around the real one: a 200 carries the compressed length, and any
// status but 200 and 206 drops Content-Encoding (an error or a 416 has no gzip body; a 206 gives
// ranges of the compressed bytes).
class Whole : public base::http::ResponseWriter {
 public:
  Whole(base::http::ResponseWriter& w, std::string length) : w_(w), length_(std::move(length)) {}

  base::http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void Flush() override { w_.Flush(); }
  base::http::ResponseWriter& Unwrap() { return w_; }

 private:
  base::http::ResponseWriter& w_;
  const std::string length_;
  bool wrote_ = false;
};

class Files {
 public:
  explicit Files(std::shared_ptr<const Tree> tree) : fsys_(std::move(tree)) {}
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Answers the request with the file. Throws the tree's failure to read it, having written
  // nothing, so that the caller answers; a failed read is tried again by the next request.
  void Serve(base::http::ResponseWriter& w, const base::http::Request& r, const std::string& name);

 private:
  // One file's type and compressed bytes, worked out by the first request that needs them while
  // the others wait.
  struct Encoded {
    std::mutex mu;  // guards state, gz, ctype and err
    std::condition_variable done;
    enum class State { kNew, kRunning, kDone } state = State::kNew;
    std::optional<std::string> gz;  // absent when the file is served plain
    std::string ctype;
    std::exception_ptr err;
  };

  // The entry of the name, worked out; throws its failure. *plain gets the plain bytes when this
  // call read them.
  std::shared_ptr<Encoded> Encoding(const std::string& name, std::optional<std::string>* plain);

  const std::shared_ptr<const Tree> fsys_;
  std::mutex mu_;  // guards made_
  std::map<std::string, std::shared_ptr<Encoded>, std::less<>> made_;
};

}  // namespace quav::gzipped
