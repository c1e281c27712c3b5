/*
 * Checks how gzip is chosen from request headers, how a name gets its content type, how the file
 * trees resolve names, and how Files serves all this over HTTP. The HTTP tests send requests over
 * a loopback port to a server whose handler calls Files::Serve, which reads through a tree that
 * counts its reads. That count shows that compressed bytes are kept, that concurrent first
 * requests share one read, and that a failure is not remembered. Each of these tests gets a fresh
 * fixture, so its count starts at zero.
 */
#include "app/internal/gzipped/gzipped.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/gzipped/tree.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"

namespace quav::gzipped {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib accept the gzip wrapping only, so a bare zlib stream would
  // fail here. The single Z_FINISH call below must reach the end of the stream within the fixed 1
  // MiB of output; a longer original would fail the expectation.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(AcceptsGzip, TheFirstGzipElementDecidesElseTheLastStar) {
  struct Case {
    std::vector<std::string> values;  // one Accept-Encoding field each
    bool gzip;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"identity"}, false},
      {{"gzip;q=0, *"}, false},
      {{"br, *;q=0.5"}, true},
      {{"br, *;q=0"}, false},
      {{"*;q=0, *"}, true},
      {{"*, *;q=0"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip ; Q = 0 "}, false},
      {{"gzip;q=x"}, false},
      {{"gzip;q="}, false},
      {{"gzip;level=1;q=1;q=0"}, true},
      {{"br", "gzip"}, true},
      {{"gzip;q=0", "gzip"}, false},
      {{"deflate , gzip"}, true},
      {{",,"}, false},
  };
  // An earlier gzip element is not overruled by a later one: "gzip;q=0" then "gzip" refuses, even
  // across two fields. Without a gzip element the last star counts, so "*;q=0, *" accepts and "*,
  // *;q=0" refuses. Within an element the first q counts, and an empty or non-numeric q refuses.
  for (const Case& c : cases) {
    base::http::Header h;
    std::string shown;
    for (const std::string& v : c.values) {
      h.Add("Accept-Encoding", v);
      shown += "[" + v + "]";
    }
    EXPECT_EQ(AcceptsGzip(h), c.gzip) << shown;
  }
}

TEST(ContentType, ByTheEndingElseSniffed) {
  EXPECT_EQ(ContentType("assets/app.js", "x"), "text/javascript; charset=utf-8");
  // The dot belongs to the folder, so this name has no ending and the content decides, as it does
  // below for an ending that is not known.
  EXPECT_EQ(ContentType("a.b/LICENSE", "plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentType("logo", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(ContentType("page.unknown", "<html><body>"), "text/html; charset=utf-8");
}

// A tree that counts its reads and fails those the test asks it to.
class CountingTree : public Tree {
 public:
  explicit CountingTree(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::string Read(const std::string& name) const override {
    // Counted before the throw, so failed reads count too.
    ++reads;
    if (fail) throw base::Error("tree: unreadable " + name);
    return files_.Read(name);
  }
  Kind Stat(const std::string& name) const override { return files_.Stat(name); }

  // Mutable because Read is const, atomic because the server's side counts while the test's thread
  // looks.
  mutable std::atomic<int> reads{0};
  std::atomic<bool> fail{false};

 private:
  MemoryTree files_;
};

std::string Script() {
  std::string js;
  // The lines come to 4890 bytes, 200 times 22 plus 490 digits, and repeat enough for gzip to
  // shorten them well.
  for (int i = 0; i < 200; ++i) js += "console.log('line " + std::to_string(i) + "');\n";
  return js;
}

class FilesTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so parallel runs don't collide. Listening starts in
  // the body, once the members the handler uses are built.
  FilesTest() { port_ = server_.ListenTCP("127.0.0.1", 0); }

  httpapi::testing::Response Get(const std::string& name, Headers headers = {},
                                 std::string method = "GET") {
    return httpapi::testing::Client::TCP(port_).Do(method, "/" + name, {}, headers);
  }

  // Declaration order matters from here on: the tree copies this text, Files takes the tree, and
  // the server takes the handler. Destruction runs backwards, so the server goes before the Files
  // its handler uses.
  const std::string js_ = Script();
  std::shared_ptr<CountingTree> tree_ =
      std::make_shared<CountingTree>(std::map<std::string, std::string, std::less<>>{
          {"app.js", js_}, {"tiny.txt", "hi"}, {"logo.png", "\x89PNG\r\n\x1a\n" + js_}});
  Files files_{tree_};
  std::shared_ptr<base::http::Handler> handler_ = std::make_shared<base::http::HandlerFunc>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) {
        try {
          // The request path starts with a slash and tree names don't: "/app.js" becomes "app.js".
          files_.Serve(w, r, r.path.substr(1));
        } catch (const std::exception& e) {
          // Nothing was written: the caller answers.
          EXPECT_EQ(w.Headers().Get("Content-Encoding"), "");
          base::http::WriteError(w, std::string("failed: ") + e.what(), 500);
        }
      });
  httpapi::Server server_{handler_};
  uint16_t port_ = 0;
};

TEST_F(FilesTest, GzipOnlyWhenAcceptedAndShorter) {
  httpapi::testing::Response gz = Get("app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gz.header.Get("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_LT(gz.body.size(), js_.size());
  EXPECT_EQ(Gunzip(gz.body), js_);

  httpapi::testing::Response plain = Get("app.js", {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, js_);

  // Not compressible by its ending, or not made shorter: plain, and nothing varies.
  for (const std::string name : {"logo.png", "tiny.txt"}) {
    // The picture holds the same compressible script after its signature, so only its ending keeps
    // it plain. The two bytes of tiny.txt cannot shrink, as a gzip header and trailer alone take
    // 18.
    httpapi::testing::Response r = Get(name, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header.Get("Content-Encoding"), "") << name;
    EXPECT_FALSE(r.header.Has("Vary")) << name;
  }
  EXPECT_EQ(Get("logo.png").header.Get("Content-Type"), "image/png");

  httpapi::testing::Response head = Get("app.js", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length GET would send, here the compressed one.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(FilesTest, RangesAreOfTheCompressedBytes) {
  const std::string whole = Get("app.js", {{"Accept-Encoding", "gzip"}}).body;

  httpapi::testing::Response part =
      Get("app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Encoding"), "gzip");
  // Both ends of a byte range are inclusive, so 0-9 is ten bytes.
  EXPECT_EQ(part.body, whole.substr(0, 10));
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-9/" + std::to_string(whole.size()));

  // The file has no date or tag, so no If-Range matches: the whole compressed file.
  httpapi::testing::Response all =
      Get("app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header.Get("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(all.body, whole);

  // A range past the end carries no gzip body.
  httpapi::testing::Response none =
      Get("app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=999999-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header.Get("Content-Encoding"), "");

  // And nothing was read again: the compressed bytes are kept.
  EXPECT_EQ(tree_->reads.load(), 1);
}

TEST_F(FilesTest, AFailureIsReturnedAndReadAgainNextTime) {
  tree_->fail = true;
  httpapi::testing::Response r = Get("app.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed: tree: unreadable app.js\n");
  // Fails through the flag here; at the end, with the flag off, the same name fails because the
  // tree lacks it.
  EXPECT_EQ(Get("missing.js").status, 500);
  tree_->fail = false;
  EXPECT_EQ(Get("app.js").body, js_);
  EXPECT_EQ(tree_->reads.load(), 3);  // two failures, then one read that also served
  EXPECT_EQ(Get("missing.js").status, 500);
}

TEST_F(FilesTest, ConcurrentFirstRequestsReadAndCompressOnce) {
  std::vector<std::jthread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      httpapi::testing::Response r = Get("app.js", {{"Accept-Encoding", "gzip"}});
      if (r.status == 200 && Gunzip(r.body) == js_) ++good;
    });
  }
  // Destroying a jthread joins it, so all eight answers are in before the counts are checked, and
  // no client outlives the counter it refers to.
  clients.clear();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(tree_->reads.load(), 1);
}

TEST(FolderTree, ReadsOnlyCleanNamesInsideIt) {
  base::TempDir dir;
  base::MakeDirs(dir.path() + "/root/assets");
  base::WriteFileAtomic(dir.path() + "/root/assets/a.css", "body{}");
  // A real file just outside the root, so a name that escaped would read it instead of failing
  // merely because nothing is there.
  base::WriteFileAtomic(dir.path() + "/secret", "no");
  FolderTree tree(dir.path() + "/root");
  EXPECT_EQ(tree.Read("assets/a.css"), "body{}");
  EXPECT_EQ(tree.Stat("assets"), Tree::Kind::kFolder);
  EXPECT_EQ(tree.Stat(""), Tree::Kind::kFolder);
  EXPECT_EQ(tree.Stat("assets/a.css"), Tree::Kind::kFile);
  for (const std::string& bad :
       std::vector<std::string>{"../secret", "/etc/passwd", "assets/../../secret", "assets//a.css",
                                "./assets/a.css", std::string("a\0b", 3)}) {
    EXPECT_EQ(tree.Stat(bad), Tree::Kind::kNone) << bad;
    EXPECT_THROW(tree.Read(bad), base::Error) << bad;
  }
  EXPECT_THROW(tree.Read("assets"), base::Error);
  // The file has 6 bytes, over the limit of 3.
  EXPECT_THROW(FolderTree(dir.path() + "/root", 3).Read("assets/a.css"), base::Error);

  MemoryTree mem({{"index.html", "x"}, {"assets/b/c.js", "y"}});
  EXPECT_EQ(mem.Stat("assets"), Tree::Kind::kFolder);
  EXPECT_EQ(mem.Stat("assets/b"), Tree::Kind::kFolder);
  // A folder must match up to a slash; sharing the first letters of "assets" is not enough.
  EXPECT_EQ(mem.Stat("asset"), Tree::Kind::kNone);
  EXPECT_EQ(mem.Stat("index.html"), Tree::Kind::kFile);
  EXPECT_THROW(mem.Read("assets"), base::Error);
}

}  // namespace
}  // namespace quav::gzipped
