/*
 * Works out the cheapest way to get each file content of a release package and then puts the
 * package together on disk. MakePlan gives each distinct content one step: a copy of a local file,
 * a patch on one, or a whole object to download. Plan::Run carries the steps out side by side in a
 * private work folder, where each content is a file named by its checksum, and only then places
 * them as a tree, checks that against the manifest, syncs it and renames it to the destination.
 * ReportOf and FailureOf turn a plan or an error into a short account.
 */
#include "app/internal/release/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/frame.h"
#include "app/internal/release/patch.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::release {

namespace {

constexpr size_t kBuf = 1 << 20;

// A package that is a bare file has one entry with an empty path. It has no name of its own, so
// PlaceTree and Run both take the name from QuavIn.
bool OneFile(const ManifestPackage& p) {
  return p.Top.empty() && p.Entries.size() == 1 && p.Entries[0].Path.empty();
}

// Copies at most limit + 1 bytes from in to out, hashing them; closes out.
void CopyHashed(int in, const std::string& source, base::Fd out, const std::string& target,
                const std::string& sum, int64_t limit) {
  std::unique_ptr<char[]> buf(new char[kBuf]);
  base::Sha256Hasher h;
  int64_t total = 0;
  // Reading one byte past the limit is how an oversized source is noticed without reading all of
  // it. With a limit of 10, a file of 10 bytes ends at the empty read with total 10, while a
  // longer one leaves the loop at 11.
  while (total <= limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kBuf, limit + 1 - total));
    ssize_t n = ::read(in, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("read " + source, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (base::WriteAll(out.get(), chunk) != 0) throw base::ErrnoError("write " + target, errno);
    h.Update(chunk);
    total += n;
  }
  // close can report a write error that write did not, so its result is checked. Release gives up
  // the descriptor first, so the Fd does not close it again.
  if (::close(out.Release()) != 0) throw base::ErrnoError("close " + target, errno);
  // This comes before the checksum: the hash of a file cut short would not match either, and the
  // error would wrongly say that the content had changed.
  if (total > limit) {
    throw base::Error(fmt::format("{} is larger than the limit of {} bytes", source, limit));
  }
  // The map of local files was made earlier, and a file may have changed since. The copied bytes
  // themselves are hashed, so there is no gap between check and use.
  if (base::Hex(h.Finish()) != sum) {
    throw base::Error(ErrNotFromInstalled, fmt::format("{}: {} is not the content it was taken for",
                                                       ErrNotFromInstalled.text, source));
  }
}

// A checked copy of a local file into the work folder's contents.
void CopyChecked(const std::string& source, const std::string& target, const std::string& sum,
                 int64_t limit) {
  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) throw base::ErrnoError("open " + source, errno);
  // O_EXCL makes this fail if the target is there, and that happens before the try, so the unlink
  // below only removes a file created here. The mode stays 0600 until PlaceTree sets the real one.
  base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) throw base::ErrnoError("create " + target, errno);
  try {
    CopyHashed(in.get(), source, std::move(out), target, sum, limit);
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
}

void WriteObjectContent(std::string_view object, const std::string& target, const std::string& sum,
                        int64_t limit) {
  base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) throw base::ErrnoError("create " + target, errno);
  try {
    base::Sha256Hasher h;
    // The empty second argument means that an object is decoded without a base. The hash is taken
    // over the unpacked pieces as they are written, so it covers the content and not the download.
    int64_t made = DecodeFrame(object, {}, limit, [&](std::string_view piece) {
      if (base::WriteAll(out.get(), piece) != 0) throw base::ErrnoError("write " + target, errno);
      h.Update(piece);
    });
    if (::close(out.Release()) != 0) throw base::ErrnoError("close " + target, errno);
    if (made > limit) {
      throw base::Error(fmt::format("the object of {} unpacks past {} bytes", sum, limit));
    }
    // ErrNotContent, and not ErrNotFromInstalled as in CopyHashed: here it is the download that is
    // wrong, not a local file.
    if (base::Hex(h.Finish()) != sum) {
      throw base::Error(ErrNotContent, fmt::format("{}: the object of {} holds another content",
                                                   ErrNotContent.text, sum));
    }
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
}

std::string Fetched(const base::Context& ctx, const FetchFn& fetch, const std::string& name,
                    int64_t max, const port::FetchProgressFn& progress) {
  try {
    return fetch(ctx, name, max, progress);
  } catch (const std::exception& e) {
    // Whatever the fetch throws becomes ErrNotDownloaded, with the original as its cause. A
    // cancelled fetch also reaches Run in this form, with the cancellation inside.
    throw base::Error(ErrNotDownloaded, fmt::format("{}: {}", ErrNotDownloaded.text, e.what()),
                      std::current_exception());
  }
}

// Assembles the tree beneath `tree` from the contents, creating nothing through a link: a link an
// earlier entry made can never lead a later entry out of the version folder.
// Answers the checksum of every file placed (path -> checksum): each content was checked as it
// was made or copied, and nothing else writes in the private work folder.
std::map<std::string, std::string> PlaceTree(std::string_view package_id,
                                             const std::string& contents, const std::string& tree,
                                             const ManifestPackage& pkg) {
  base::MakeDir(tree, 0755);
  platform::Root root(tree);
  if (OneFile(pkg)) {
    const std::string name = QuavIn(package_id);
    root.MoveIn(base::JoinPath(contents, pkg.Entries[0].SHA256), name);
    // Masking with 0777 drops the set-user-ID, set-group-ID and sticky bits, whatever the manifest
    // says. The same is done for files and folders below.
    root.Chmod(name, pkg.Entries[0].Mode & 0777);
    return {};
  }
  std::vector<const TreeEntry*> sorted;
  for (const TreeEntry& e : pkg.Entries) sorted.push_back(&e);
  // A path sorts before any longer path it begins, so "a" comes before "a/b": folders are made
  // ahead of what they hold, and walking the list backwards meets them after it.
  std::sort(sorted.begin(), sorted.end(),
            [](const TreeEntry* a, const TreeEntry* b) { return a->Path < b->Path; });
  std::map<std::string, std::string> first;  // checksum -> the first path that got it
  std::map<std::string, std::string> placed;
  // Makes the folders above an entry, including those with no entry of their own, which then keep
  // 0700.
  auto parent = [&](const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) root.MakeDirs(path.substr(0, slash), 0700);
  };
  for (const TreeEntry* e : sorted) {
    if (e->Type == "dir") {
      // Folders stay writable while the tree is filled. Their own modes are set in the last loop.
      root.MakeDirs(e->Path, 0700);
    } else if (e->Type == "file") {
      parent(e->Path);
      // A content exists once in the contents folder, and the first path takes it away by a move.
      // If a and b share a checksum, a gets the file itself and b is a fresh copy read from a in
      // the tree.
      auto [it, fresh] = first.try_emplace(e->SHA256, e->Path);
      if (fresh) {
        root.MoveIn(base::JoinPath(contents, e->SHA256), e->Path);
      } else {
        platform::File in = root.Open(it->second);
        base::Fd out = root.Create(e->Path, 0600);
        std::string source = base::JoinPath(tree, it->second);
        std::string target = base::JoinPath(tree, e->Path);
        try {
          char buf[1 << 16];
          int64_t off = 0;
          base::Sha256Hasher h;
          for (;;) {
            size_t n = in.ReadAt(buf, sizeof buf, off);
            if (n == 0) break;
            if (base::WriteAll(out.get(), std::string_view(buf, n)) != 0) {
              throw base::ErrnoError("write " + target, errno);
            }
            h.Update(std::string_view(buf, n));
            off += static_cast<int64_t>(n);
          }
          if (::close(out.Release()) != 0) throw base::ErrnoError("close " + target, errno);
          // The copy is hashed as it is written because its checksum goes into the answer, which
          // Run passes on as known.
          if (base::Hex(h.Finish()) != e->SHA256) {
            throw base::Error(ErrNotFromInstalled,
                              fmt::format("{}: {} is not the content it was taken for",
                                          ErrNotFromInstalled.text, source));
          }
        } catch (...) {
          ::unlink(target.c_str());
          throw;
        }
      }
      root.Chmod(e->Path, e->Mode & 0777);
      placed[e->Path] = e->SHA256;
    } else if (e->Type == "link") {
      parent(e->Path);
      root.Symlink(e->Link, e->Path);
    }
  }
  // Inner folders come first: once an outer one has lost its write or search bit, the folders
  // beneath it might be out of reach.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if ((*it)->Type == "dir") root.Chmod((*it)->Path, (*it)->Mode & 0777);
  }
  return placed;
}

// Starts the disk writing a content made, so that it overlaps the steps still running; the sync
// before the tree takes its name then mostly waits for writes already done.
void StartWriteback(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // An offset and a length of 0 cover the file to its end. Failures are ignored, since this only
  // saves time: the fsync in SyncTree is what makes the content last.
  if (fd.valid()) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Syncs every file and folder of the tree to the disk, the files side by side: a version folder
// is the install's only copy of a release once it is switched to, so it takes its name only when
// a crash can no longer take its content. The first failure is thrown.
void SyncTree(const std::string& tree) {
  // The iterator yields only what lies below the tree, so the tree itself is put in the list by
  // hand.
  std::vector<std::string> files, dirs{tree};
  for (auto it = std::filesystem::recursive_directory_iterator(tree);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // symlink_status does not follow links, so a link goes in neither list; syncing the folder
    // that holds it covers its name.
    std::filesystem::file_type t = it->symlink_status().type();
    if (t == std::filesystem::file_type::regular) files.push_back(it->path().string());
    if (t == std::filesystem::file_type::directory) dirs.push_back(it->path().string());
  }
  auto sync = [](const std::string& path, int flags) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (!fd.valid()) throw base::ErrnoError("open " + path, errno);
    if (::fsync(fd.get()) != 0) throw base::ErrnoError("sync " + path, errno);
  };
  // One slot for each file, written only by the thread that drew its index, so no lock is needed.
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        sync(files[i], 0);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  // At most eight, and no more than there are files. The calling thread is one of them: 3 files on
  // 16 processors make two threads and the caller. With no files the count is 0, and the caller's
  // own run ends at once.
  size_t workers = std::min<size_t>({static_cast<size_t>(Processors()), 8, files.size()});
  std::vector<std::jthread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // All threads must be done before the failures are read.
  for (std::jthread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  // Syncing a file does not make its name in the folder last, so the folders are synced as well.
  for (const std::string& d : dirs) sync(d, O_DIRECTORY);
}

// Makes one step's content at target.
void RunStep(const base::Context& ctx, const FetchFn& fetch, const Step& s,
             const std::string& target, int64_t limit, const port::FetchProgressFn& each) {
  if (s.Op == "copy") {
    CopyChecked(s.From, target, s.Sum, limit);
  } else if (s.Op == "patch") {
    // Size is the upper bound of the fetch and then the exact length expected, so a short answer
    // is refused before it is parsed.
    std::string bytes = Fetched(ctx, fetch, PatchName(s.Base, s.Sum), s.Size, each);
    if (static_cast<int64_t>(bytes.size()) != s.Size) {
      throw base::Error(fmt::format("the patch to {} is {} bytes, its manifest says {}", s.Sum,
                                    bytes.size(), s.Size));
    }
    // The file made was checked against the patch's entry as it was written: the patch has only
    // to name the content the step wants.
    PatchManifest made = ApplyPatch(bytes, s.From, target, limit);
    // A patch could also make a whole tree, or a file with another checksum. Either would already
    // be at target, hence the remove_all rather than an unlink.
    if (made.Kind != "file" || made.Entries.size() != 1 || made.Entries[0].SHA256 != s.Sum) {
      std::error_code ec;
      std::filesystem::remove_all(target, ec);
      throw base::Error(ErrNotContent, fmt::format("{}: the patch to {} makes another content",
                                                   ErrNotContent.text, s.Sum));
    }
  } else if (s.Op == "object") {
    std::string bytes = Fetched(ctx, fetch, ObjectName(s.Sum), s.Size, each);
    WriteObjectContent(bytes, target, s.Sum, limit);
  } else {
    throw base::Error(fmt::format("a step \"{}\"", s.Op));
  }
  // Reached only when the step's content is complete and checked.
  StartWriteback(target);
}

}  // namespace

// have maps a checksum to the path of a local file with that content. Nothing is read or fetched
// here, so Run checks again what the map claims.
Plan MakePlan(std::string_view package_id, const std::map<std::string, std::string>& have,
              const Manifest& manifest) {
  auto pkg = manifest.Packages.find(std::string(package_id));
  if (pkg == manifest.Packages.end()) {
    throw base::Error(
        fmt::format("release: {} carries no package {}", manifest.Version, package_id));
  }
  Plan plan;
  plan.Version = manifest.Version;
  plan.Package = std::string(package_id);
  plan.Tree = pkg->second;
  std::map<std::string, std::vector<const ContentPatch*>> to;
  for (const ContentPatch& p : manifest.Patches) to[p.To].push_back(&p);
  std::map<std::string, bool> stepped;
  for (const TreeEntry& e : plan.Tree.Entries) {
    // Two paths with the same content share one step. Run depends on it, as each step creates a
    // file named by the checksum and a second one would find it there.
    if (e.Type != "file" || stepped.count(e.SHA256)) continue;
    stepped[e.SHA256] = true;
    Step s;
    s.Sum = e.SHA256;
    s.Bytes = e.Size;
    if (auto local = have.find(e.SHA256); local != have.end()) {
      s.Op = "copy";
      s.From = local->second;
      plan.Copied++;
    } else {
      s.Op = "object";
      auto obj = manifest.Objects.find(e.SHA256);
      s.Size = obj == manifest.Objects.end() ? 0 : obj->second;
      if (auto ps = to.find(e.SHA256); ps != to.end()) {
        for (const ContentPatch* p : ps->second) {
          auto base = have.find(p->From);
          // Size starts as the object's and drops with each patch taken, so the smallest patch
          // with a local base wins. With an object of 900 and patches of 400, 300 and 300 it goes
          // to 400, then to the first 300; the equal one is passed over.
          if (base == have.end() || p->Size >= s.Size) continue;
          s.Op = "patch";
          s.From = base->second;
          s.Base = p->From;
          s.Size = p->Size;
        }
      }
      // Added after the choice, so it counts the bytes really to be fetched.
      plan.Download += s.Size;
    }
    plan.Steps.push_back(std::move(s));
  }
  return plan;
}

void Plan::Run(const base::Context& ctx, const FetchFn& fetch, const std::string& destination,
               int64_t limit, const RunProgressFn& progress) const {
  // Only ENOENT lets the run go on. lstat does not follow links, so a dangling link at the
  // destination also counts as there.
  if (int err = base::LstatErrno(destination); err != ENOENT) {
    throw base::Error(fmt::format("release: {} is there already", destination));
  }
  const std::string parent = base::DirPath(destination);
  base::MakeDirs(parent, 0755);
  // The work folder sits beside the destination, so the final rename stays within one parent
  // folder. For "v2" it is ".v2.partial-" and a random suffix, which keeps two runs apart.
  const std::string work =
      base::JoinPath(parent, "." + base::BasePath(destination) + ".partial-" + base::RandomHex(8));
  base::MakeDir(work, 0700);
  // Removes the work folder on every way out of Run, by return or by exception. After success the
  // tree has been renamed away and only the leftovers go.
  struct Sweep {
    std::string path;
    ~Sweep() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } sweep{work};
  const std::string contents = base::JoinPath(work, "contents");
  base::MakeDir(contents, 0700);

  // Steps run side by side (each makes a content of its own); the first failure in step order
  // is the run's, and a failure or a cancellation keeps the steps not yet begun from starting.
  std::mutex mu;
  int64_t done = 0;  // bytes of the steps done, under mu
  // Passes on the bytes of the finished steps plus the calling step's own count so far. The lock
  // is held during the callback, so progress is called by one thread at a time; fetch gets no such
  // protection and must stand being called from several.
  auto report = [&](int64_t more, int64_t got) {
    std::lock_guard<std::mutex> lock(mu);
    done += more;
    progress(done + got, Download);
  };
  std::vector<std::exception_ptr> failures(Steps.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto worker = [&] {
    for (size_t i; !stop && (i = next.fetch_add(1)) < Steps.size();) {
      if (ctx.Done()) {
        stop = true;
        break;
      }
      const Step& s = Steps[i];
      try {
        RunStep(ctx, fetch, s, base::JoinPath(contents, s.Sum), limit,
                progress ? port::FetchProgressFn([&](int64_t got, int64_t) { report(0, got); })
                         : port::FetchProgressFn());
        // The partial count of this step now moves into done. A step that downloads nothing has
        // nothing to report.
        if (progress && s.Size > 0) report(s.Size, 0);
      } catch (const std::exception& e) {
        stop = true;
        // A cancellation is kept as it came, without the text that names a content, so that it is
        // not taken for a fault of this step.
        if (ctx.Done() &&
            (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded))) {
          failures[i] = std::current_exception();
          continue;
        }
        failures[i] = std::make_exception_ptr(
            base::Error(fmt::format("release: {} of {}: {}", s.Sum, Package, e.what()),
                        std::current_exception()));
      }
    }
  };
  size_t workers = std::min<size_t>({static_cast<size_t>(Processors()), 8, Steps.size()});
  std::vector<std::jthread> threads;
  // Starts at 1 because the calling thread works too, just below. That call also covers a plan
  // without steps.
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(worker);
  worker();
  // The threads use locals of this function and write into failures, so they must all have ended
  // before it goes on.
  for (std::jthread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  // Only a cancellation stops the steps without a failure of its own.
  if (stop) throw base::ContextError(ctx);

  // From here on ctx is not looked at again: once all contents are made, the run goes through to
  // the rename or fails.
  const std::string tree = base::JoinPath(work, "tree");
  std::map<std::string, std::string> placed = PlaceTree(Package, contents, tree, Tree);
  // The manifest's entry for a bare file has an empty path, so TreeOf must be pointed at the file
  // and not at the folder around it.
  const std::string check = OneFile(Tree) ? base::JoinPath(tree, QuavIn(Package)) : tree;
  // Reads the tree back from the disk, with the checksums PlaceTree already has, so that modes,
  // links and names are compared as they really came out.
  std::vector<TreeEntry> got = TreeOf(check, placed);
  if (!IsTree(Package, got, Tree)) {
    throw base::Error(
        ErrNotContent,
        fmt::format("{}: the tree put together of {} is not the one its manifest names",
                    ErrNotContent.text, Package));
  }
  // The order matters: content first, then the name, then the parent folder that records the name.
  // After a crash the destination is either absent or complete.
  SyncTree(tree);
  base::Rename(tree, destination);
  base::SyncDir(parent);
}

Report ReportOf(const Plan& plan, int64_t millis) {
  Report r;
  r.To = plan.Version;
  r.Package = plan.Package;
  r.Millis = millis;
  // Counts steps, so a content used at several paths is one file here.
  for (const Step& s : plan.Steps) {
    if (s.Op == "copy") {
      r.FilesCopied++;
      r.BytesCopied += s.Bytes;
    } else if (s.Op == "patch") {
      r.FilesPatched++;
      // Bytes is the size of the content made and Size that of the download: a patch of 300 bytes
      // that makes 5000 adds 5000 here and 300 to BytesDownloaded.
      r.BytesPatched += s.Bytes;
      r.BytesDownloaded += s.Size;
    } else {
      r.FilesDownloaded++;
      r.BytesDownloaded += s.Size;
    }
  }
  return r;
}

std::string FailureOf(const std::exception_ptr& error) {
  // The first match decides. A full disk is looked for ahead of the rest, so it is named even
  // where the error is also of one of the kinds below.
  if (base::IsErrno(error, ENOSPC)) return "space";
  if (base::Is(error, ErrSelfTest)) return "self_test";
  if (base::Is(error, ErrNotContent) || base::Is(error, ErrNotFromInstalled)) return "check";
  if (base::Is(error, ErrNotDownloaded)) return "download";
  return "other";
}

}  // namespace quav::release
