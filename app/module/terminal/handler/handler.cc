#include "app/module/terminal/handler/handler.h"

#include <string_view>
#include <utility>

#include "app/internal/httpapi/mount.h"
#include "base/number.h"
#include "base/path.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::terminal::handler {

namespace {

constexpr int64_t kBodyLimit = 1 << 20;

// The first value of the name, read as the binder reads every integer of a request; none when
// the query does not name it, the refusal for any other value (an empty one included).
std::optional<int64_t> Int64(const httpapi::Values& q, std::string_view name,
                             fail::Error (*refusal)()) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  std::optional<int64_t> n = base::ParseDecimal<int64_t>(it->second.front());
  if (!n) throw refusal();
  return n;
}

}  // namespace

std::shared_ptr<routes::Mux> NewHandler(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  using R = base::http::Request;
  using W = base::http::ResponseWriter;
  httpapi::Mounts on(*mux, "terminal");
  using S = service::Service;
  on.Body("OpenTerminal", kBodyLimit, s, &S::Open);
  on.Op<api::ListTerminalsRequest>("ListTerminals", [s](W& w, R&, const routes::Op&) {
    httpapi::Respond(w, s->List(api::ListTerminalsRequest{}));
  });
  on.Body("CloseTerminal", kBodyLimit, s, &S::CloseTerminal);
  on.Op<api::TerminalOutputRequest>("TerminalOutput", [s](W& w, R& r, const routes::Op& op) {
    httpapi::Answer(w, [&] {
      api::TerminalOutputRequest req;
      httpapi::SetPathFields(r, op, &req);
      httpapi::Values q = httpapi::ParseQuery(r.raw_query);
      req.From = Int64(q, "from", &fail::TerminalFromMustInteger);
      req.GeometryAfter = Int64(q, "geometry_after", &fail::TerminalGeometryAfterMustInteger);
      req.Max = httpapi::Int32(q, "max");
      req.WaitMs = httpapi::Int32(q, "wait_ms");
      return s->Output(r.context, req);
    });
  });
  on.Body("TerminalInput", kBodyLimit, s, &S::Input);
  on.Body("TerminalResize", kBodyLimit, s, &S::Resize);
  return mux;
}

void Module::Close() {
  if (Service) Service->Close();
}

Module New(store::Store* st, std::shared_ptr<service::Shells> shells, std::string shell,
           std::string start_dir, bool keep_ended, int max, bool resident, base::TimeSource* now) {
  service::Options o;
  o.Shells = std::move(shells);
  o.Shell = std::move(shell);
  o.StartDir = std::move(start_dir);
  o.KeepEnded = keep_ended;
  o.Max = max;
  o.Resident = resident;
  o.Now = now;
  Module m;
  m.Service = std::make_unique<service::Service>(st, std::move(o));
  m.Handler = NewHandler(m.Service.get());
  return m;
}

std::shared_ptr<const settings::Module> DeclareSettings() {
  using namespace settings;
  return Declare(
      "terminal",
      {
          String("shell", "", DefaultFrom([](const Lookup& l) {
                   return std::pair<SettingValue, std::string>(
                       ShellDefault(l.Fact("goos"), [&l](std::string_view n) { return l.Env(n); }),
                       "platform shell default");
                 }),
                 Check([](const SettingValue& v, const Lookup&) {
                   if (TextOf(v).empty()) throw base::Error("names no program");
                 }),
                 Restart(), Label("Terminal shell", "终端 Shell"),
                 Help("The program a terminal runs, by path or by name; by default this "
                      "platform's shell.",
                      "终端运行的程序，路径或名称；默认使用本平台的 shell。")),
          String("start_dir", "", Check([](const SettingValue& v, const Lookup&) {
                   std::string d = TextOf(v);
                   if (!d.empty() && !base::IsAbsPath(d)) {
                     throw base::Error("must be an absolute path");
                   }
                 }),
                 Folder(), Restart(), ZeroMeans("your home folder", "你的主文件夹"),
                 Label("Terminals start in", "终端起始文件夹"),
                 Help("The folder a terminal starts in when none is asked for; by default your "
                      "home folder.",
                      "未指定时终端的起始文件夹；默认是主目录。")),
          Enum("opens_in", "panel", {"panel", "editor"},
               Label("New terminals open in", "新终端打开位置"),
               Help("Where a new terminal opens: the bottom panel or a tab of the editor.",
                    "新终端打开的位置：底部面板或编辑器标签页。")),
          Enum("ended", "keep", {"keep", "close"}, Restart(),
               Label("When a shell exits", "Shell 退出时"),
               Help("What a terminal whose shell exited does: keep stays listed with its last "
                    "output; close goes at once.",
                    "Shell 退出后的终端：keep 保留在列表中并显示最后的输出；close 立即关闭。")),
          Int("max", 32, Range(int64_t{1}, int64_t{256}), Restart(), Advanced(),
              Label("Terminals at once", "同时打开的终端数"),
              Help("The most terminals this host keeps listed at once, running or ended; one "
                   "more is refused until one is closed.",
                   "本设备同时列出的终端上限，运行中和已结束的都算；达到上限后需先关闭一个才能再"
                   "开。")),
          Bytes("output_window", 1048576, Range(int64_t{65536}, int64_t{67108864}), Restart(),
                Advanced(), Label("Output window", "输出窗口"),
                Help("How much of a terminal's output is kept for a UI that attaches later.",
                     "为稍后连接的界面保留的终端输出量。")),
          Int("geometry_window", 4096, Range(int64_t{2}, int64_t{65536}), Restart(), Advanced(),
              Label("Geometry retention", "尺寸记录上限"),
              Help("Maximum retained terminal sizes per terminal, including the output window's "
                   "anchor. Eviction marks replay incomplete.",
                   "每个终端保留的尺寸记录数，含输出窗口起点的尺寸。超限丢弃的记录会标为不完整。")),
          Int("geometry_page", 256, Range(int64_t{1}, int64_t{4096}), Restart(), Advanced(),
              Label("Geometry read page", "尺寸读取页大小"),
              Help("Maximum terminal sizes returned by one output read, independently of its "
                   "byte limit.",
                   "一次输出读取返回的尺寸记录上限，独立于字节上限。")),
          Int("code_page", 65001, Range(int64_t{0}, int64_t{65535}), Restart(), Advanced(),
              Label("Windows console code page", "Windows 控制台代码页"),
              Help("Windows terminal code page: 65001 (UTF-8) for raw UTF-8 byte writers, 0 to "
                   "inherit the system OEM page, or another installed code page. OEM-encoded "
                   "files garble at 65001. Ignored on Unix.",
                   "Windows 终端代码页：65001（UTF-8）适用于输出 UTF-8 字节的程序；0 沿用系统 OEM "
                   "页，也可指定其他已安装页。65001 会使 OEM 编码文件乱码。Unix 忽略此项。")),
      });
}

}  // namespace quav::terminal::handler
