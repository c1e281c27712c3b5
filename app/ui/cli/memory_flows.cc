// `memory export` and `memory import`: the account's memories paged out into one owner-only
// file, and such a file previewed in parts and imported under the fingerprint of its preview.
#include <fmt/format.h>

#include <exception>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/memdoc.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/print.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/record_json.h"
#include "server/api/model/codec.h"
#include "server/api/model/memory.h"

namespace quav::cli {
namespace {

// The exit code and the failure travel together; the flows below return failures this way instead
// of throwing them.
outcome Fail(int code, std::exception_ptr e) { return {code, std::move(e)}; }

// Gives the connection back on every way out.
struct Released {
  // Held by reference, so the connection must be declared before this guard and outlive it.
  const Conn& conn;
  ~Released() {
    if (!conn.Release) return;
    // A destructor is noexcept by default, so an exception leaving Release would end the process,
    // even on a path that already has its outcome.
    try {
      conn.Release();
    } catch (...) {
      // Nothing more to give back.
    }
  }
};

// A failure of the host calls: a typed refusal anywhere in it gives its kind's exit code and
// reads as what the client said before it, then the refusal in its described form; anything
// else exit 7 as it stands.
outcome CallFailed(std::exception_ptr e) {
  const client::Error* ce = base::As<client::Error>(e);
  if (ce == nullptr) return Fail(7, e);
  std::string before;
  // When the refusal is itself the outermost error nothing was said before it, and the prefix
  // stays empty.
  if (const base::Error* outer = base::As<base::Error>(e); outer != nullptr && outer != ce) {
    const std::string& whole = outer->text();
    const std::string inner = ce->what();
    // Only a true suffix is cut off: "page 2: refused" around "refused" leaves "page 2: ", which
    // then goes before the described form. Without this the refusal would be said twice, once raw
    // and once described.
    if (whole.size() > inner.size() && whole.ends_with(inner)) {
      before = whole.substr(0, whole.size() - inner.size());
    }
  }
  Described described(*ce);
  return Fail(exitFor(ce->Code(), 8),
              std::make_exception_ptr(base::Error(before + described.what(), e)));
}

// The context of the whole flow: bounded by --timeout only when it was given.
base::Context FlowContext(const Global& global, const Env& env) {
  return global.TimeoutSet ? env.Context.WithTimeout(global.Timeout) : env.Context;
}

// On true, conn holds a client; on false, failed holds the outcome to return and conn is not to be
// used. A missing connector, a connector that throws and a connection without a client all give
// exit 7.
bool Connect(const Global& global, const Env& env, Conn& conn, outcome& failed) {
  if (!env.Connect) {
    failed = Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
    return false;
  }
  try {
    conn = env.Connect(global);
  } catch (...) {
    failed = Fail(7, std::current_exception());
    return false;
  }
  if (!conn.Client) {
    failed = Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
    return false;
  }
  return true;
}

template <class R>
void Print(R& answer, const Global& global, const Env& env) {
  // Output that goes to a pipe or a file is JSON even without the flag; the human form is for a
  // terminal only.
  if (global.JSON || !env.StdoutTTY) {
    *env.Stdout << escapeJSONControls(base::record_json::internal::Indent(api::ToJSON(answer)))
                << '\n';
    return;
  }
  printHuman(*env.Stdout, answer);
}

// The whole of standard input, or of the file; one byte past the document bound is enough to
// have ImportParts refuse it as too large.
std::string ReadDocument(const std::string& file, const Env& env) {
  constexpr size_t kRead = client::kMaxImportDocumentBytes + 1;
  if (file != "-") return base::ReadRegularFile(file, kRead);
  if (env.Stdin == nullptr) throw base::Error("no standard input");
  std::string data;
  char buf[65536];
  // The last read usually comes up short and sets the stream's fail state, yet its bytes count, so
  // the loop goes by gcount: 70000 bytes arrive as 65536, then 4464, then 0, which ends it. The
  // bound is checked before each read, so data can pass kRead by less than one buffer.
  while (data.size() < kRead && env.Stdin->read(buf, sizeof buf).gcount() > 0) {
    data.append(buf, static_cast<size_t>(env.Stdin->gcount()));
  }
  // Plain end of input sets the fail bit too, so only bad() tells a broken stream from a finished
  // one.
  if (env.Stdin->bad()) throw base::Error("reading standard input failed");
  return data;
}

}  // namespace

outcome runMemoryExport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env) {
  try {
    validate(*nativeByName("memory export"), args, flags);
  } catch (...) {
    return Fail(1, std::current_exception());
  }
  const std::string& file = args.at(0);
  // A dry run returns before Connect, so it needs no host and writes no file.
  if (global.DryRun) {
    *env.Stdout << "GET /memory/v1/export?limit=" << client::kExportPageSize << '\n'
                << "then every next page, into one document written to " << file << '\n';
    return {};
  }
  Conn conn;
  outcome failed;
  if (!Connect(global, env, conn, failed)) return failed;
  // Made only once Connect has succeeded; being declared after conn, it is destroyed first, while
  // conn is still alive.
  Released released{conn};

  client::MemoryDocument doc;
  try {
    doc = conn.Client->ExportDocument(FlowContext(global, env), global.Timeout);
  } catch (...) {
    return CallFailed(std::current_exception());
  }
  // The whole document is fetched and encoded before any output, so a failure on a later page
  // leaves the target file untouched.
  std::string text = base::record_json::internal::Indent(client::EncodeDocument(doc)) + '\n';
  if (file == "-") {
    *env.Stdout << escapeJSONControls(std::move(text)) << std::flush;
    return {};
  }
  try {
    client::WriteExportFile(file, text);
  } catch (const std::exception& e) {
    // A file that cannot be written is a local failure with exit 1, apart from the codes
    // CallFailed gives for the host.
    return Fail(1, std::make_exception_ptr(usagef("cannot write {}: {}", file, e.what())));
  }
  return {};
}

outcome runMemoryImport(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                        const Env& env) {
  try {
    validate(*nativeByName("memory import"), args, flags);
  } catch (...) {
    return Fail(1, std::current_exception());
  }
  const std::string& file = args.at(0);
  bool preview = false;
  // When --preview is repeated its last value decides; without the flag the run is an import.
  if (auto it = flags.find("preview"); it != flags.end() && !it->second.empty()) {
    const std::string& v = it->second.back();
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
      preview = true;
    } else if (!(v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" ||
                 v == "False")) {
      return Fail(1, std::make_exception_ptr(usageErr("--preview must be true or false")));
    }
  }
  std::string fingerprint;
  if (auto it = flags.find("fingerprint"); it != flags.end() && !it->second.empty()) {
    fingerprint = it->second.front();
  }
  // Checked before the file is read or a host is reached. A preview needs no fingerprint, since it
  // is what yields one.
  if (!preview && fingerprint.empty()) {
    return Fail(1, std::make_exception_ptr(
                       usageErr("fingerprint: required for import (preview the file to get its "
                                "fingerprint)")));
  }

  std::string data;
  try {
    data = ReadDocument(file, env);
  } catch (const std::exception& e) {
    return Fail(1, std::make_exception_ptr(usagef("cannot read {}: {}", file, e.what())));
  }
  std::vector<std::string> parts;
  try {
    parts = client::ImportParts(data);
  } catch (const std::exception& e) {
    return Fail(1, std::make_exception_ptr(usagef("{}: {}", file, e.what())));
  }
  // The parts are what is sent from here on; dropping the raw text avoids holding the document
  // twice during the calls.
  data = std::string();

  // Unlike the export's, this dry run has already read and split the file, so an unreadable or
  // refused document fails here too and the part sizes are the real ones.
  if (global.DryRun) {
    std::ostream& out = *env.Stdout;
    out << "POST /memory/v1/import-previews\n";
    if (!preview) out << "POST /memory/v1/imports\n";
    for (size_t i = 0; i < parts.size(); ++i) {
      out << fmt::format("part {} of {}: {} bytes\n", i + 1, parts.size(), parts[i].size());
    }
    if (preview) {
      out << "each part previewed; nothing imported\n";
    } else {
      out << fmt::format(
          "each part previewed again, then imported under its own fingerprint if the file's is "
          "{}\n",
          fingerprint);
    }
    return {};
  }

  Conn conn;
  outcome failed;
  if (!Connect(global, env, conn, failed)) return failed;
  Released released{conn};
  // One context serves both the preview and the import, so a given --timeout bounds the two
  // together.
  const base::Context ctx = FlowContext(global, env);

  client::ImportPreview previewed;
  try {
    // An import previews again as well: this gives the combined fingerprint to compare and the
    // fingerprint of each part that ImportPreviewed takes.
    previewed = conn.Client->PreviewImport(ctx, global.Timeout, parts);
  } catch (...) {
    return CallFailed(std::current_exception());
  }
  if (preview) {
    Print(previewed.combined, global, env);
    return {};
  }
  // The comparison comes before anything is imported, so a mismatch ends with exit 5 and the
  // account's memories as they were.
  if (fingerprint != previewed.combined.Fingerprint) {
    return Fail(5, std::make_exception_ptr(
                       usageErr("fingerprint: the file or the account's memories changed since the "
                                "preview: preview again")));
  }
  api::ImportMemoriesResult imported;
  try {
    // The person's fingerprint covers the whole file; the parts go under the fingerprints just
    // obtained, so parts and fingerprints must come from the same PreviewImport call.
    imported = conn.Client->ImportPreviewed(ctx, global.Timeout, parts, previewed.fingerprints,
                                            newCommandID);
  } catch (...) {
    return CallFailed(std::current_exception());
  }
  Print(imported, global, env);
  return {};
}

}  // namespace quav::cli
