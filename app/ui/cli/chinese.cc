// The Chinese of the command line's own texts, in the sense of the English beside them and with
// the terms of the failure sentences (主机, 会话, 智能体, 工作台). Flags, commands, settings and
// values stay as they are typed.
#include "app/ui/cli/chinese.h"

#include <array>
#include <span>
#include <string_view>

namespace quav::cli {
namespace {

// The words in a table's cells that read otherwise in Chinese.
constexpr chineseText kLabels[] = {
    {"ready", "待查看"},
};

// The conversation as session messages and copy messages show it, and the line under a table
// that cut a cell.
constexpr chineseText kConversation[] = {
    {"Cells ending in \u2026 are cut short: --json shows them whole\n",
     "以 \u2026 结尾的单元格被截短了：加 --json 可看到全文\n"},
    {"you", "你"},
    {"someone", "某人"},
    {"agent", "智能体"},
    {"agent {}", "智能体 {}"},
    {"agent {}, from the session {}", "智能体 {0}，来自会话 {1}"},
    {"host", "主机"},
    {"Nothing new\n", "没有新消息\n"},
    {"No messages yet\n", "还没有消息\n"},
    {"What comes next: quav session messages {} --after {} (--wait-ms 30000 waits for it)\n",
     "接下来的消息：quav session messages {} --after {}（加 --wait-ms 30000 会等它到来）\n"},
    {"No messages in this copy yet\n", "这个副本中还没有消息\n"},
    {"More follow: --after {}\n", "后面还有：--after {}\n"},
};

// The command line's own failures: its usage errors and its refusals, said by SayFailure.
constexpr chineseText kFailures[] = {
    // Dispatch and the global flags.
    {"usage: {}", "用法：{}"},
    {"unknown command {}; run quav help", "未知命令 {}；运行 quav help 查看全部命令"},
    {"unknown command {} {}; run quav {}", "未知命令 {} {}；运行 quav {} 查看它的命令"},
    {"unknown flag {}", "未知选项 {}"},
    {"unknown flag --{}", "未知选项 --{}"},
    {"unknown flag --{}; run quav {} -h", "未知选项 --{}；运行 quav {} -h 查看可用选项"},
    {"--{} takes no value", "--{} 不带值"},
    {"--{} needs a value", "--{} 需要一个值"},
    {"--{} needs a value (use --{}=VALUE for a literal option)",
     "--{} 需要一个值（值本身以 - 开头时，写作 --{}=VALUE）"},
    {"argument {} is not valid UTF-8: {}", "第 {} 个参数不是有效的 UTF-8：{}"},
    {"no command {}", "没有命令 {}"},
    {"--pause and --resume: give one", "--pause 与 --resume 只能给一个"},
    {"completion supports bash and zsh", "补全只支持 bash 和 zsh"},
    {"{}; run quav {} -h", "{}；运行 quav {} -h 查看用法"},
    {"{} must be one of {}; run quav {} -h", "{} 必须是 {} 之一；运行 quav {} -h 查看用法"},
    {"quav web does not accept --host; omit --host to use the local socket (the launch code was "
     "not exchanged)",
     "quav web 不接受 --host；去掉 --host 即使用本地套接字（启动码没有交换）"},
    {"quav desktop does not accept --host; omit --host to use the local socket (the launch code "
     "was not exchanged)",
     "quav desktop 不接受 --host；去掉 --host 即使用本地套接字（启动码没有交换）"},
    {"this is quav's headless build, with no web workbench or desktop window: open the workbench "
     "of another of this account's devices, or install the desktop build (install.sh --desktop)",
     "这是 quav 的无界面版本，没有网页工作台，也没有桌面窗口：请打开此账号另一台设备的工作台，"
     "或安装桌面版（install.sh --desktop）"},
    {"this quav ({}) is the headless build, found on your PATH before the desktop app installed "
     "at {}: run {} {}, or open quav from the application menu; to have quav mean the app, remove "
     "{} (an earlier install put it there)",
     "这个 quav（{}）是无界面版本，在 PATH 中排在安装于 {} 的桌面应用之前：请运行 {} {}，"
     "或从应用菜单打开 quav；要让 quav 指向桌面应用，请删除 {}（它是之前的一次安装放在那里的）"},
    {"this build is worked from the command line: quav --help opens with its first commands, "
     "and the host runs in a terminal (quav serve, or make run in a checkout)",
     "这个版本在命令行中使用：quav --help 开头就是最先要用的命令，主机在终端里运行"
     "（quav serve，或在源码目录中运行 make run）"},
    {"no host runs for this device: one runs in a terminal with quav serve (make run in a "
     "checkout), and the first command that needs one starts it in the background",
     "本设备没有主机在运行：在终端里用 quav serve（在源码目录中用 make run）运行一个，"
     "或由第一个需要它的命令在后台启动"},
    {"{} of the host's checks failed: {}", "主机的检查中有 {} 项未通过：{}"},
    {"this quav cannot reach a host", "这个 quav 无法连接主机"},
    {"this quav writes no menu entry", "这个 quav 不写应用菜单项"},
    {"this quav installs nothing", "这个 quav 不能安装"},
    {"this quav makes no release manifests", "这个 quav 不生成发布清单"},
    {"this quav makes no release notes", "这个 quav 不生成发布说明"},
    {"this quav writes no channel files", "这个 quav 不写渠道文件"},
    {"this quav cannot enter a host terminal", "这个 quav 无法进入主机终端"},
    // The native commands' flags and arguments.
    {"--{} must be true or false", "--{} 必须是 true 或 false"},
    {"--{} {} is not a duration (such as 30s, 5m, 2h)", "--{} {} 不是有效的时长（如 30s、5m、2h）"},
    {"--{} {} is not a positive duration (such as 30s, 5m, 2h)",
     "--{} {} 不是大于零的时长（如 30s、5m、2h）"},
    {"--{} {} is not a number above 0", "--{} {} 不是大于 0 的数"},
    {"--{} {} is not 0 to 100", "--{} {} 不在 0 到 100 之间"},
    {"--{} must be client or server", "--{} 必须是 client 或 server"},
    {"--{} must be one of {}", "--{} 必须是 {} 之一"},
    // A route command's arguments and flags.
    // The counts begin as they stand after a Chinese word: a number with a blank before it.
    {"expected {}, got {}", "参数个数不对：应为{}，实际为 {} 个"},
    {"expected {}, got {}; give it with its flag: {}",
     "参数个数不对：应为{}，实际为 {} 个；请把值写在它的选项后：{}"},
    {"expected {}, got {}; a value goes after its flag: {} (quav {} -h)",
     "参数个数不对：应为{}，实际为 {} 个；值应写在选项 {} 之后（quav {} -h）"},
    {"expected {}, got {}; a value goes after one of its flags: {} (quav {} -h)",
     "参数个数不对：应为{}，实际为 {} 个；值应写在它的某个选项之后：{}（quav {} -h）"},
    {"expected {}, got {}; a value goes after one of its flags (quav {} -h lists them)",
     "参数个数不对：应为{}，实际为 {} 个；值应写在它的某个选项之后（quav {} -h 会列出它们）"},
    {"expected {}, got {} (quav {} -h)", "参数个数不对：应为{}，实际为 {} 个（quav {} -h）"},
    {"expected {}, got {}; quav session turns lists the turns you pay for, on this device and "
     "others; one session's turns: quav session view {} --activity",
     "参数个数不对：应为{}，实际为 {} 个；quav session turns "
     "列出你付费的各轮对话，包括本设备和其他设备的；"
     "单个会话的各轮：quav session view {} --activity"},
    {"expected {}, got {}; quav harness list lists every harness of this host, by name",
     "参数个数不对：应为{}，实际为 {} 个；quav harness list 按名称列出本主机的每个 harness"},
    {"no arguments", " 0 个"},
    {"{} argument ({})", " {} 个（{}）"},
    {"{} arguments ({})", " {} 个（{}）"},
    {"at most {} argument ({})", "至多 {} 个（{}）"},
    {"at most {} arguments ({})", "至多 {} 个（{}）"},
    {"{} or {} arguments ({})", " {} 或 {} 个（{}）"},
    {"{} to {} arguments ({})", " {} 到 {} 个（{}）"},
    {"missing required {}", "缺少必需的 {}"},
    {"write it as {}; quav {} -h says more", "写法：{}；详见 quav {} -h"},
    {"--{} must be a JSON object", "--{} 必须是 JSON 对象"},
    {"--{} takes hand-over rules as a JSON list, such as "
     "[{{\"words\":[\"invoice\"],\"then\":\"hand\"}}]",
     "--{} 需要 JSON 列表形式的交接规则，如 [{{\"words\":[\"invoice\"],\"then\":\"hand\"}}]"},
    {"--{} must be a JSON object: {}", "--{} 必须是 JSON 对象：{}"},
    {"--{} must be an integer", "--{} 必须是整数"},
    {"--{} has a type the command tree cannot set", "--{} 的类型无法从命令行设置"},
    {"--{} must be HARNESS:ID[:FINGERPRINT], as a preview prints it",
     "--{} 必须写作 HARNESS:ID[:FINGERPRINT]，与预览打印的一样"},
    {"--scope org:ORG takes an organization's slug", "--scope org:ORG 需要组织的标识名"},
    {"--scope takes PROJECT, PROJECT/SUBJECT or org:ORG, or none",
     "--scope 可取 PROJECT、PROJECT/SUBJECT、org:ORG 或 none"},
    {"cannot resolve {}: {}", "无法解析 {}：{}"},
    {"name the conversations to import: --conversation HARNESS:ID[:FINGERPRINT], once for each "
     "(quav session import --preview lists them with theirs)",
     "请指明要导入的对话：每个对话给一次 --conversation HARNESS:ID[:FINGERPRINT]"
     "（quav session import --preview 会连同它们的值一起列出）"},
    {"give exactly one of --org ORG or --me", "--org ORG 与 --me 必须且只能给一个"},
    {"cannot read the draft from standard input within {} bytes",
     "无法在 {} 字节以内从标准输入读完草稿"},
    {"missing required --workdir: the folder on this device the agent starts in, which a "
     "definition does not carry",
     "缺少必需的 --workdir：智能体在本设备上启动时所在的文件夹，定义里不包含它"},
    {"cannot read the value: {}", "无法读取值：{}"},
    {"cannot read the audio {}: {}", "无法读取音频 {}：{}"},
    {"the two new passwords differ", "两次输入的新密码不一致"},
    {"this host is signed out: quav auth login, or name the member with --username",
     "本设备未登录：运行 quav auth login，或用 --username 指明成员"},
    {"no email code given; run again, or give --email-code",
     "没有输入邮件验证码；请再运行一次，或用 --email-code 给出"},
    {"this host runs in the terminal it was started in (make run, or quav serve): Ctrl-C there "
     "stops it, and the same command starts it again",
     "这个主机运行在启动它的终端里（make run 或 quav serve）：在那里按 Ctrl-C 停止它，"
     "再运行同一个命令即可重新启动它"},
    {"not confirmed", "未确认"},
    {"{} is a high-risk write; pass --yes to confirm", "{} 是高风险写操作；确认请加 --yes"},
    {"{} starts a new conversation, the agent no longer seeing this one; pass --yes to confirm",
     "{} 会开始新对话，智能体不再看到这段对话；确认请加 --yes"},
    {"{} needs a resident host; this host was composed in-process and ends with the command",
     "{} 需要常驻主机；这个主机是在本命令的进程里组建的，随命令一起结束"},
    {"the connection to the host has no client", "与主机的连接没有客户端"},
    {"the host's answer gave no result", "主机的答复中没有结果"},
    {"cannot write the event on standard output", "无法把事件写到标准输出"},
    {"{}\nquav: it may have been done or not: run the same command with --command-id {} to do it "
     "at most once",
     "{}\nquav: 它可能已经完成，也可能没有：用 --command-id {} 再运行同一命令，它至多只会做一次"},
    {"{} projects are named {} ({}); give the id", "有 {} 个项目名为 {}（{}）；请给出 id"},
    {"the server did not keep the GitHub link: it is older than this quav",
     "服务器没有保存 GitHub 链接：它比这个 quav 旧"},
    // Standard input, credentials, codes and answers read from the terminal.
    {"no standard input", "没有标准输入"},
    {"reading standard input failed", "读取标准输入失败"},
    {"standard input cannot be read", "无法读取标准输入"},
    {"cannot read standard input", "无法读取标准输入"},
    {"cannot read bounded credential input for --{}", "无法在限定长度内读取 --{} 的凭据"},
    {"--{} @prompt needs a no-echo terminal", "--{} @prompt 需要一个不回显的终端"},
    {"cannot read credential for --{}", "无法读取 --{} 的凭据"},
    {"use @- for one credential on piped stdin, or @prompt on a terminal",
     "标准输入为管道时用 @- 传入一个凭据，在终端上用 @prompt"},
    {"cannot open credential file for --{}", "无法打开 --{} 的凭据文件"},
    {"cannot read the code", "无法读取验证码"},
    {"no code given; run again, or give --challenge {} --factor-method M --factor-code CODE",
     "没有输入验证码；请再运行一次，或给出 --challenge {} --factor-method M --factor-code CODE"},
    {"cannot read the answer", "无法读取回答"},
    {"not restored: the account stays deleting; sign in again to restore it",
     "未恢复：账号仍在删除中；重新登录即可恢复"},
    {"a session's agent sends no pictures and never as the secretary: send them outside the "
     "session",
     "会话中的智能体不能发送图片，也不能以秘书身份发送：请在会话之外发送"},
    {"{} webhook rule(s) post to this group through {}; their group cards fail once it is out; "
     "pass --yes to remove it",
     "有 {} 条 webhook 规则通过 {} 向这个群发帖；移除后它们的群卡片会失败；确认移除请加 --yes"},
    // Memory export and import.
    {"cannot write {}: {}", "无法写入 {}：{}"},
    {"cannot read {}: {}", "无法读取 {}：{}"},
    {"--preview must be true or false", "--preview 必须是 true 或 false"},
    {"fingerprint: required for import (preview the file to get its fingerprint)",
     "fingerprint：导入时必需（先预览文件以得到它的指纹）"},
    {"fingerprint: the file or the account's memories changed since the preview: preview again",
     "fingerprint：预览之后文件或账号的记忆有了变化：请重新预览"},
    // Webhook decide.
    {"webhook decide takes REQUEST and DECISION", "webhook decide 需要 REQUEST 和 DECISION"},
    {"this request cannot be approved now: GitHub no longer shows the installation for the same "
     "account, or the request is no longer pending",
     "现在无法批准这个请求：GitHub 不再为同一账号显示该安装，或请求已不在等待中"},
    {"webhook decide approve is a high-risk write: it connects GitHub account {} (id {}) to {}; "
     "pass --yes to confirm",
     "webhook decide approve 是高风险写操作：它会把 GitHub 账号 {}（id {}）连接到 {}；"
     "确认请加 --yes"},
};

// The questions asked before a high-risk write and before clearing a conversation, and what the
// host's own high-risk writes take away for good, said before the question.
constexpr chineseText kQuestions[] = {
    {"{} {}? Type y to continue: ", "{} {}？输入 y 继续："},
    {"{}: once you go on, {}\n", "{}：继续之后，{}\n"},
    {"on {}", "在 {} 上"},
    {"the Agent and its settings are gone; its Sessions stay",
     "智能体及其设置将被删除；它的会话保留"},
    {"the conversation, its turns and its attachments are gone", "对话、其各轮与附件将被删除"},
    {"the note is gone", "这条笔记将被删除"},
    {"the worktree and what was not committed in it are gone", "工作树及其中未提交的内容将被删除"},
    {"that account's sessions and data on this device are gone",
     "该账号在本设备上的会话和数据将被删除"},
    {"the device is signed out and must be signed in again", "该设备将被登出，需要重新登录"},
    {"Restart into the installed update now, stopping every running session? Type y to continue: ",
     "现在重启到已安装的更新，并停止每个正在运行的会话吗？输入 y 继续："},
    {"Start a new conversation? The agent no longer sees this one, and a turn under way is stopped "
     "first. Type y to continue: ",
     "要开始新对话吗？智能体将不再看到这段对话，进行中的一轮会先被停止。输入 y 继续："},
    {"{} session(s) working, starting or waiting on you stop as quav switches ({}). {}? Type y to "
     "continue: ",
     "有 {} 个会话正在工作、启动或等你，quav 切换时它们会停止（{}）。要{}吗？输入 y 继续："},
    {"Sign in", "登录"},
    {"Sign out", "退出登录"},
};

// Help: the top of quav --help, the help of a noun and of one command, and the native commands'
// summaries, help, arguments and flags.
constexpr chineseText kHelp[] = {
    {"quav: the host of your local agent sessions, each in a folder of this device.\n",
     "quav：你本机智能体会话的主机，每个会话在本设备的一个文件夹里。\n"},
    {"Start here: quav web opens the workbench in your browser. Sessions and personal\n"
     "projects work signed out; quav auth login adds your organizations.\n",
     "从这里开始：quav web 在浏览器中打开工作台。会话和个人项目无需登录即可使用；\n"
     "quav auth login 登录后加入你的组织。\n"},
    {"Start here (quav harness list names the harnesses this device runs):\n"
     "  quav agent create NAME --harness HARNESS --workdir DIR   host an agent in a folder\n"
     "  quav session create NAME                                 open a session with it\n"
     "  quav session send ID --text TEXT                         write to it\n"
     "  quav session messages ID                                 read the conversation\n"
     "Sessions and personal projects work signed out; quav auth login adds your\n"
     "organizations.\n",
     "从这里开始（quav harness list 列出本设备能运行的 harness）：\n"
     "  quav agent create NAME --harness HARNESS --workdir DIR   在一个文件夹里托管智能体\n"
     "  quav session create NAME                                 与它开始一个会话\n"
     "  quav session send ID --text TEXT                         给它写消息\n"
     "  quav session messages ID                                 读取对话\n"
     "会话和个人项目无需登录即可使用；quav auth login 登录后加入你的组织。\n"},
    {"This build has no workbench (no quav web, quav desktop or desktop app to install):\n"
     "work from this command line, with the host in a terminal (quav serve, or make run in\n"
     "a checkout) or started by the first command that needs one.\n",
     "这个版本没有工作台（没有 quav web、quav desktop，也没有可安装的桌面应用）：\n"
     "请在命令行中使用，主机在终端里运行（quav serve，或在源码目录中运行 make run），\n"
     "或由第一个需要它的命令启动。\n"},
    {"Usage: quav NOUN VERB [ARGS] [FLAGS]\n", "用法：quav NOUN VERB [ARGS] [FLAGS]\n"},
    {"Commands:\n", "命令：\n"},
    {"Aliases: {}\n", "别名：{}\n"},
    {"Flags on every command:", "所有命令通用的选项："},
    {"  --data-dir, --config, --socket, --<module>-<setting>   host configuration (quav config "
     "list shows every setting)\n",
     "  --data-dir, --config, --socket, --<module>-<setting>   主机配置（quav config list "
     "列出全部设置）\n"},
    {" (also {}, an alias)", "（也可写作 {}，别名）"},
    // The risk classes of the route commands.
    {"Risk: read", "风险：只读"},
    {"Risk: write", "风险：写操作"},
    {"Risk: high-risk-write", "风险：高风险写操作"},
    {"Arguments:", "参数："},
    {"Flags:", "选项："},
    {" (default {})", "（默认 {}）"},
    // The global flags.
    {"Print the contract's JSON (also the default on non-terminal stdout).",
     "打印接口约定的 JSON（标准输出不是终端时也默认如此）。"},
    {"Print the request instead of sending it, on commands that issue requests.",
     "对会发出请求的命令，打印请求而不发送。"},
    {"Confirm a high-risk write.", "确认高风险写操作。"},
    {"Talk to a host at URL instead of the one on the socket.",
     "与 URL 处的主机通信，而不是套接字上的主机。"},
    {"Give up after duration D.", "经过时长 D 后放弃。"},
    {"Show help and run nothing (-h also works).", "显示帮助，不运行任何操作（也可用 -h）。"},
    // serve
    {"Run the host in the foreground until stopped; otherwise the first command that needs one "
     "starts it.",
     "在前台运行主机，直到被停止；否则由第一个需要主机的命令启动它。"},
    {"Run the host in the foreground until stopped (Ctrl-C), its log in this terminal. When none\n"
     "runs, the first command that needs a host starts one in the background, which stays until\n"
     "quav host stop; this is for running one by hand. With --grace D it stops D after its last\n"
     "client leaves instead. A host already running is said, and left be.",
     "在前台运行主机，直到被停止（Ctrl-C），它的日志显示在这个终端里。没有主机运行时，\n"
     "第一个需要主机的命令会在后台启动一个，它一直运行到 quav host stop；这个命令用于\n"
     "手动运行一个主机。加 --grace D 时，它改为在最后一个客户端离开 D 之后停止。\n"
     "已有主机在运行时，会说明这一点，并且不去动它。"},
    {"Stop D after the last client leaves; zero keeps the host running.",
     "最后一个客户端离开 D 之后停止；为零时主机一直运行。"},
    {"Mark a host another quav started in the background; step aside quietly if a host already "
     "runs.",
     "标记由另一个 quav 在后台启动的主机；已有主机在运行时安静地让开。"},
    // web
    {"Open the web workbench in a browser, starting a host when none runs.",
     "在浏览器中打开网页工作台，没有主机运行时先启动一个。"},
    {"Open the web workbench in your browser, starting a host when none runs. --no-open\n"
     "prints its address instead. Each address lets one browser in, once; run quav web again\n"
     "for a new one.",
     "在你的浏览器中打开网页工作台，没有主机运行时先启动一个。--no-open 改为打印它的地址。\n"
     "每个地址只让一个浏览器进入一次；要新的地址，请再运行 quav web。"},
    {"Print the browser address without opening it.", "打印浏览器地址而不打开。"},
    // desktop
    {"Open the workbench in the desktop app (installed apart: quav.app, install.sh --desktop).",
     "在桌面应用中打开工作台（需另行安装：quav.app、install.sh --desktop）。"},
    {"Open the web workbench in the desktop app, which starts a host when none runs.\n"
     "quav desktop starts the installed app (macOS: quav.app; Linux: install.sh --desktop or\n"
     "the quav-desktop .deb) and returns; with none installed it says so: use quav web.\n"
     "--tray starts it in the tray instead, with no window, as quav does at login when it is\n"
     "to stay. On Linux, the app's quav puts quav in the desktop's application menu\n"
     "(--menu-entry does only that). --foreground is the app's own, for the quav it runs.",
     "在桌面应用中打开网页工作台，没有主机运行时它会启动一个。\n"
     "quav desktop 启动已安装的应用（macOS：quav.app；Linux：install.sh --desktop 或\n"
     "quav-desktop .deb）后返回；没有安装时会说明：请用 quav web。\n"
     "--tray 改为在托盘中启动，不开窗口，就像需要常驻时 quav 在登录时那样。在 Linux 上，\n"
     "应用自带的 quav 会把 quav 放进桌面的应用菜单（--menu-entry 只做这一件事）。\n"
     "--foreground 是应用自己用的，供它运行的 quav 使用。"},
    {"Start with the tray icon, not the window.", "以托盘图标启动，不开窗口。"},
    {"The app's own: show the window through the app that runs this quav.",
     "应用自己用的：通过运行这个 quav 的应用显示窗口。"},
    {"Write quav's application menu entry (Linux) and exit.",
     "写入 quav 的应用菜单项（Linux）后退出。"},
    // mcp
    {"Serve the host's tools on stdin and stdout, for an agent's harness.",
     "在标准输入和标准输出上提供主机的工具，供智能体的 harness 使用。"},
    {"An MCP server of the host's tools on stdin and stdout, for an agent's harness. In a\n"
     "session quav started it joins the running host; outside one (your own claude or codex,\n"
     "connected by harness.connect) it starts one when none runs. --profile chooses its\n"
     "tools: session (a session's agent, its own place only), person (read only) or\n"
     "secretary. Without it: session inside a session quav started (QUAV_SESSION), else person.",
     "在标准输入和标准输出上提供主机工具的 MCP 服务器，供智能体的 harness 使用。在 quav\n"
     "启动的会话里，它加入正在运行的主机；在会话之外（你自己的 claude 或 codex，由\n"
     "harness.connect 连接），没有主机运行时它会启动一个。--profile 选择它的工具：\n"
     "session（会话的智能体，只限它自己的位置）、person（只读）或 secretary。不给时：\n"
     "在 quav 启动的会话里（QUAV_SESSION）为 session，否则为 person。"},
    {"Tools offered: session, person or secretary; absent: session inside a quav session, else "
     "person.",
     "提供的工具：session、person 或 secretary；不给时：在 quav 会话里为 session，否则为 person。"},
    // version, completion, schema
    {"Print the version.", "打印版本。"},
    {"Print a shell completion script.", "打印 shell 补全脚本。"},
    {"Shell to generate completion for.", "要生成补全的 shell。"},
    {"Print a command's request, result and flags.", "打印命令的请求、结果和选项。"},
    {"Print a command's request, result and flags: quav schema session.label",
     "打印命令的请求、结果和选项：quav schema session.label"},
    {"Command to inspect, such as session.label.", "要查看的命令，如 session.label。"},
    // install
    {"Put quav in place from its release index: the desktop app, or the headless command (for "
     "the install scripts).",
     "从发布索引安装 quav：桌面应用，或无界面的命令（供安装脚本使用）。"},
    {"Put quav in place, or bring the install there to its channel's release "
     "(docs/design/update-system.md): the release index (--index, else update.url) names the "
     "channel's release; it is put together beside nothing, file by file from the index's store "
     "(copying this quav where the package is its own), checked whole and tested, as an update "
     "is, then the command --command (~/.local/bin/quav; none for no link) links to its quav. "
     "Without --headless it is the desktop app, another build than this headless one: on Linux "
     "in the install's root, on macOS quav.app in --app-dir (/Applications); --headless puts the "
     "headless command in place. It runs no host.",
     "安装 quav，或把已有的安装更新到其渠道的发布版本：发布索引"
     "（--index，否则为 update.url）指明渠道的发布版本；它从索引的存储中逐个文件组装"
     "（包就是这个 quav 自己时复制这个 quav），像更新一样整体检查并测试，然后命令 --command"
     "（~/.local/bin/quav；none 表示不建链接）链接到它的 quav。不给 --headless 时，"
     "安装的是桌面应用，它与这个无界面版本是不同的版本：Linux 上在安装根目录中，macOS 上是 "
     "--app-dir（/Applications）中的 quav.app；--headless 则安装无界面的命令。它不运行主机。"},
    {"Put the headless command in place, not the desktop app.",
     "安装无界面的命令，而不是桌面应用。"},
    {"The channel followed; absent: update.channel.", "跟随的渠道；不给时为 update.channel。"},
    {"The release index; absent: update.url.", "发布索引；不给时为 update.url。"},
    {"The link on the PATH to the install's quav; none for none; absent: ~/.local/bin/quav.",
     "PATH 上指向所安装 quav 的链接；none 表示不建；不给时为 ~/.local/bin/quav。"},
    {"Where the macOS app goes; absent: /Applications.",
     "macOS 应用的安装位置；不给时为 /Applications。"},
    // release-manifest
    {"Describe a release in its manifest, its contents stored by checksum and patched per file "
     "(for the release builder).",
     "用清单描述一个发布版本，其内容按校验和存储、按文件打补丁（供发布构建使用）。"},
    {"Write NEXT/manifest.json (NEXT the folder of a release being built): each package as the "
     "tree of files it unpacks to; into NEXT's store the object of each content no release given "
     "with --from stores (objects/sha256/AB/SUM.zst), and the patch of each file that changed "
     "from the same file of each --from release (patches/FROM-TO.patch), each checked by applying "
     "it (docs/design/update-system.md). --from names a folder of a release published before it, "
     "with its packages and its manifest when it has one; give it once for each, at most five. "
     "--check writes nothing: it checks NEXT's manifest against its packages, its objects, and "
     "its patches from the --from releases.",
     "写入 NEXT/manifest.json（NEXT 为正在构建的发布版本的文件夹）：每个包记作它解包后的文件树；"
     "凡 --from 给出的发布版本都没有存储的内容，其对象写入 NEXT 的存储"
     "（objects/sha256/AB/SUM.zst）；相对每个 --from 发布版本中同一文件有变化的文件，写入其补丁"
     "（patches/FROM-TO.patch），每个补丁都经应用检查。"
     "--from 指明此前发布的一个版本的文件夹，含它的包，有清单时也含清单；每个版本给一次，"
     "至多五个。--check 什么也不写：它对照 NEXT 的包、对象以及来自 --from 版本的补丁检查"
     "NEXT 的清单。"},
    {"Folder of the release built.", "所构建发布版本的文件夹。"},
    {"Folder of a release published before it; repeat for each.",
     "此前发布的一个版本的文件夹；每个版本给一次。"},
    {"Check NEXT's manifest, objects and patches instead of making them.",
     "检查 NEXT 的清单、对象和补丁，而不是生成它们。"},
    // release-notes
    {"Make a release's notes from the notes its build packed and the release published before it "
     "(for the release builder).",
     "根据构建打包的说明和此前发布的版本，生成一个发布版本的说明（供发布构建使用）。"},
    {"Write NEXT/notes.json and NEXT/NOTES.md, the notes of the release in NEXT "
     "(docs/design/release-notes.md): of the notes its build packed (NEXT/changes.tar, the tree's "
     "changes/), those the release published before it had not, ahead of that release's own. "
     "--since names that release's folder (its notes.json); repeat it and the first holding notes "
     "is taken; none, every note is the release's. --ships is the release's line: client, a "
     "client release, or server, a deploy. --unwritten names a file of the pull requests that "
     "shipped with no note, a line each: the number, a tab, the title. --version is the release's "
     "(absent: this quav's), --keep how many releases the notes keep, this one among them. It "
     "signs nothing: the release builder signs notes.json as it signs the manifest.",
     "写入 NEXT/notes.json 和 NEXT/NOTES.md，即 NEXT 中发布版本的说明"
     "：取其构建打包的说明（NEXT/changes.tar，即源码树的 "
     "changes/）中此前发布的版本还没有的那些，排在那个版本自己的说明之前。--since 指明那个版本"
     "的文件夹（其 notes.json）；可重复给出，取第一个含有说明的；不给时，全部说明都属于本版本。"
     "--ships 是发布的产品线：client 为客户端发布，server 为一次部署。--unwritten 指明一个文件，"
     "列出没有写说明就发布的拉取请求，每行一个：编号、制表符、标题。--version 是发布的版本"
     "（不给时为这个 quav 的版本），--keep 是说明保留多少个发布版本，含本版本。它不签名："
     "发布构建像签清单一样签 notes.json。"},
    {"Folder of the release published before it; repeat for each, the first with notes taken.",
     "此前发布的版本的文件夹；可重复给出，取第一个含有说明的。"},
    {"The release's line: client or server.", "发布的产品线：client 或 server。"},
    {"The pull requests that shipped with no note: NUMBER, a tab, TITLE, a line each.",
     "没有写说明就发布的拉取请求：每行一个，NUMBER、制表符、TITLE。"},
    {"The release's version; absent: this quav's.", "发布的版本；不给时为这个 quav 的版本。"},
    {"How many releases the notes keep, this one among them.",
     "说明保留多少个发布版本，含本版本。"},
    // release-channel
    {"Change one channel of a release index's channel file: its release, rollout, pause, oldest "
     "version (for the release builder).",
     "修改发布索引渠道文件中的一个渠道：它的发布版本、推送比例、暂停、最旧版本（供发布构建使用）"
     "。"},
    {"Change channel --channel (stable) of the channel file FILE (channels.json at a release "
     "index's root; made when missing) and write it back, its serial one more "
     "(docs/design/update-system.md, item 1). --version names the channel's release: a newer one "
     "starts its rollout at --rollout (0 when not given), the one before kept for the rest; an "
     "older one is a rollback, whole. --rollout sets the share of installs, 0 to 100, that take "
     "it; --pause and --resume stop and start its rollout; --min-version sets the oldest release "
     "an install may stay on (none takes it away); --expires renews how long the file is taken "
     "for (0 takes the expiry away). It signs nothing: the release builder signs the file it "
     "wrote.",
     "修改渠道文件 FILE（发布索引根目录下的 channels.json；不存在时新建）中的渠道 --channel"
     "（stable），写回文件，序号加一。--version 指明"
     "渠道的发布版本：较新的版本从 --rollout（不给时为 0）开始推送，其余安装保留之前的版本；"
     "较旧的版本是整体回滚。--rollout 设置采用它的安装所占的比例，0 到 100；--pause 和 "
     "--resume 暂停和继续推送；--min-version 设置安装可停留的最旧版本（none 表示取消）；"
     "--expires 从现在起续定文件的有效期（0 表示取消有效期）。它不签名：发布构建会签它写的文件。"},
    {"The channel file.", "渠道文件。"},
    {"The channel changed.", "要修改的渠道。"},
    {"The channel's release.", "渠道的发布版本。"},
    {"The share of installs, 0 to 100, that take the channel's release.",
     "采用渠道发布版本的安装所占的比例，0 到 100。"},
    {"Stop the channel's rollout.", "暂停渠道的推送。"},
    {"Go on with the channel's rollout.", "继续渠道的推送。"},
    {"The oldest release an install may stay on; none takes it away.",
     "安装可停留的最旧版本；none 表示取消。"},
    {"How long the file is taken for from now; 0 takes the expiry away.",
     "从现在起文件的有效期；0 表示取消有效期。"},
    // terminal attach
    {"Enter a host terminal; Ctrl-] twice detaches.", "进入主机终端；连按两次 Ctrl-] 离开。"},
    {"Enter a host terminal. Ctrl-] twice detaches and leaves its shell running; an exited shell "
     "is closed on leaving.",
     "进入主机终端。连按两次 Ctrl-] 离开，终端的 shell 继续运行；已退出的 shell 在离开时关闭。"},
    {"Terminal to enter.", "要进入的终端。"},
    // host stop and host restart
    {"Stop this device's host; the next UI starts one again.",
     "停止本设备的主机；下一个界面会再启动一个。"},
    {"Stop this device's host, which otherwise stays until it is stopped: every run stops (its "
     "history kept: a session's next message continues it), a staged update is installed, and the "
     "next UI starts a host again. Asks first while sessions are working, starting or waiting on "
     "you, saying how many; --yes does not ask. With no host running it says so, and starts none "
     "to stop it.",
     "停止本设备的主机，否则它会一直运行到被停止为止：正在运行的会话都会停下（历史保留：会话"
     "收到下一条消息时会接着进行），已准备好的更新会被安装，下一个界面会再启动一个主机。有会话正在"
     "工作、启动"
     "或等你时，先询问并说明有几个；--yes 不询问。没有主机运行时会说明这一点，不会为了停止而"
     "启动一个。"},
    {"Restart this device's host, so the settings it reads as it starts apply.",
     "重启本设备的主机，让它启动时读取的设置生效。"},
    {"Restart this device's host on the same binary, as an installed update's restart does: every "
     "run stops (its history kept: a session's next message continues it), open pages reconnect, "
     "and the settings read as the host starts apply. Asks first while sessions are working, "
     "starting or waiting on you, saying how many; --yes does not ask. A host quav serve runs by "
     "hand, or host.service starts, cannot start itself again: stop it with quav host stop and "
     "open quav again. With no host running it says so, and starts none.",
     "用同一个程序重启本设备的主机，与安装更新后的重启一样：正在运行的会话都会停下（历史保留："
     "会话收到下一条消息时会接着进行），打开的页面会重新连接，主机启动时读取的设置生效。有会话正在"
     "工作、"
     "启动或等你时，先询问并说明有几个；--yes 不询问。手动运行 quav serve 的主机，或由 "
     "host.service 启动的主机，不能自己再启动：请用 quav host stop 停止它，再重新打开 quav。"
     "没有主机运行时会说明这一点，不会启动一个。"},
    // webhook decide
    {"Approve or deny a request to connect a GitHub installation, naming the GitHub account.",
     "批准或拒绝连接 GitHub 安装的请求，并指明 GitHub 账号。"},
    {"Approve or deny REQUEST, a member's request that a GitHub installation be connected to your "
     "organization (an Owner or Admin only). Approving reads the request afresh from GitHub and "
     "prints the GitHub account it would connect (its login, id, creation date and type), who "
     "proved it, what it covers and what it is granted, then asks you to confirm by naming that "
     "account; --yes does not ask. Anything that changed since the page you read is refused "
     "(changed since you looked) and the new page printed. Denying asks nothing more and starts a "
     "cooldown for the requester on that installation.",
     "批准或拒绝 REQUEST，即成员请求把某个 GitHub 安装连接到你的组织（只限 Owner 或 Admin）。"
     "批准时会从 GitHub 重新读取请求，打印它要连接的 GitHub 账号（登录名、id、创建日期和类型）、"
     "由谁证明、覆盖哪些内容以及被授予的权限，然后请你写出该账号来确认；--yes 不询问。自你读到的"
     "页面之后有任何变化都会被拒绝（自你查看后已变化），并打印新的页面。拒绝时不再询问，并为请求者"
     "在该安装上开始一段冷却期。"},
    {"Request to decide (quav webhook requests ORG lists them).",
     "要决定的请求（quav webhook requests ORG 会列出它们）。"},
    {"approve or deny.", "approve 或 deny。"},
    // plugin setup
    {"Connect a plugin in one go: the secretary here, the plugin installed, its app's id and "
     "secret, until bound.",
     "一次完成插件的连接：秘书在本设备上、插件已安装、填好应用的 id 和密钥，直到绑定完成。"},
    {"Set up the Feishu plugin in one go (docs/design/plugins.md §7). The secretary is turned on "
     "on this device when it is off, and moved here, asked first (--yes does not ask), whenever "
     "another device hosts it, whatever its state. secretary.harness, the account's and so every "
     "device's, is written only when no harness here resolves it: the first here on a structured "
     "channel, which the question names. The plugin is installed with every grant from --from, "
     "the release's quav-VERSION-OS-ARCH-plugin-feishu.tar.gz or a folder, when it is not "
     "installed. --app-id writes the Feishu app's id; its App Secret is read from the terminal "
     "unechoed, or the first line of standard input, when none is set or the id changed. The "
     "plugin is enabled, Feishu's console steps listed with their links, and its status line "
     "followed: each setup check failing, then the code to send the bot, until it says bound, for "
     "--wait at most.",
     "一次完成飞书插件的设置。秘书关闭时会在本设备上打开；只要另一台"
     "设备托管着它，无论状态如何，都会先询问（--yes 不询问），再把它移到本设备。secretary.harness"
     "是账号的设置，因此对每台设备都有效，只有在本设备没有 harness "
     "能满足它时才写入：取本设备上第一个"
     "使用结构化通道的 harness，询问中会写明。插件未安装时，用 --from（发布版本的 "
     "quav-VERSION-OS-ARCH-plugin-feishu.tar.gz 或一个文件夹）安装，并授予全部权限。--app-id "
     "写入飞书应用的 id；尚未设置或 id 有变化时，其 App Secret 从终端不回显地读取，或读取标准输入的"
     "第一行。随后启用插件，列出飞书控制台的步骤及其链接，并跟随它的状态行：每项未通过的设置检查，"
     "然后是要发给机器人的代码，直到它显示已绑定，最多等待 --wait。"},
    {"The plugin to set up.", "要设置的插件。"},
    {"The plugin's package (.tar.gz) or folder, when it is not installed.",
     "插件未安装时，它的包（.tar.gz）或文件夹。"},
    {"The Feishu app's id (cli_…).", "飞书应用的 id（cli_…）。"},
    {"How long to follow the status line until bound; zero returns once it is set up.",
     "跟随状态行直到绑定完成的最长时间；为零时设置完成即返回。"},
    // memory export and import
    {"Write all your memories to a file.", "把你的全部记忆写入一个文件。"},
    {"Write the account's whole export, every page, as one document to FILE (- is stdout), a file "
     "made the owner's alone (0600).",
     "把账号的完整导出（全部页）作为一个文档写入 FILE（- "
     "为标准输出），文件只归所有者读写（0600）。"},
    {"Export file; - writes to stdout.", "导出文件；- 写到标准输出。"},
    {"Import memories from an export file: preview first, then import.",
     "从导出文件导入记忆：先预览，再导入。"},
    {"Preview a whole export FILE (- is stdin) with --preview, which prints its fingerprint, then "
     "import it with --fingerprint F. It is sent in parts of at most 500 memories and 512 KiB; a "
     "part refused stops the import, and the parts before it stay imported.",
     "先用 --preview 预览整个导出文件 FILE（- 为标准输入），它会打印文件的指纹；再用 "
     "--fingerprint F 导入。导入分批发送，每批至多 500 条记忆、512 KiB；某一批被拒绝时导入停止，"
     "之前的批次保持已导入。"},
    {"Export file; - reads stdin.", "导出文件；- 读取标准输入。"},
    {"Preview without importing; accepts =false.", "只预览不导入；可写 =false。"},
    {"Fingerprint returned by preview; required unless --preview.",
     "预览返回的指纹；不给 --preview 时必需。"},
};

// The note of config set and config reset on host.language, the workbench's language: the rest of
// their lines is English whatever the locale.
constexpr chineseText kSettings[] = {
    {"; it is the language of the workbench and the app: the command line's follows LC_ALL, "
     "LC_MESSAGES, then LANG",
     "；这是工作台和应用的语言：命令行的语言依次按 LC_ALL、LC_MESSAGES、LANG 选择"},
};

// host stop and host restart.
constexpr chineseText kHostLeave[] = {
    {"stop", "停止"},
    {"restart", "重启"},
    {"{} session(s) working, starting or waiting on you stop with the host; their history is kept, "
     "and a session's next message continues it. Stop it? Type y to continue: ",
     "有 {} 个会话正在工作、启动或等你，它们会随主机一起停下；历史都在，会话收到下一条消息时会"
     "接着进行。要停止主机吗？输入 y 继续："},
    {"{} session(s) working, starting or waiting on you would stop with the host; pass --yes to "
     "stop it",
     "有 {} 个会话正在工作、启动或等你，它们会随主机一起停止；要停止主机请加 --yes"},
    {"{} session(s) working, starting or waiting on you stop as the host restarts; their history "
     "is kept, and a session's next message continues it. Restart it? Type y to continue: ",
     "有 {} 个会话正在工作、启动或等你，主机重启时它们会停下；历史都在，会话收到下一条消息时会"
     "接着进行。要重启主机吗？输入 y 继续："},
    {"{} session(s) working, starting or waiting on you would stop as the host restarts; pass "
     "--yes to restart it",
     "有 {} 个会话正在工作、启动或等你，主机重启时它们会停止；要重启主机请加 --yes"},
    {"this host cannot start itself again (quav serve run by hand, or host.service starts it): "
     "stop it with quav host stop, then open quav again",
     "本主机不能自己再启动（它是手动运行的 quav serve，或由 host.service 启动）：请用 quav host "
     "stop 停止它，再重新打开 quav"},
    {"quav: no host runs for this device: nothing to {}\n",
     "quav: 本设备没有运行中的主机：无需{}\n"},
    {"quav: the host has not ended within {}: it still stops its runs and closes its data, and the "
     "next command waits for it to let go\n",
     "quav: 主机在 {} 内还没有结束：它还在让会话停下、关闭数据，下一个命令会等它释放数据\n"},
    {"quav: the host has not ended within {}: it still closes its data, and the next command "
     "waits for it to let go\n",
     "quav: 主机在 {} 内还没有结束：它还在关闭数据，下一个命令会等它释放数据\n"},
    {"quav: the host has not ended within {}: its end still waits for {}, and the next command "
     "waits for it to let go of its data\n",
     "quav: 主机在 {} 内还没有结束：它的退出还在等 {}，下一个命令会等它释放数据\n"},
    {"The host stopped. The next quav UI starts a host.\n",
     "主机已停止。下一个 quav 界面会启动主机。\n"},
    {"The host stopped, and 1 run with it: its history is kept, and its session's next message "
     "continues it. The next quav UI starts a host.\n",
     "主机已停止，正在运行的 1 个会话也一起停下了：历史都在，会话收到下一条消息时会接着进行。"
     "下一个 quav 界面会启动主机。\n"},
    {"The host stopped, and {} runs with it: their history is kept, and a session's next message "
     "continues it. The next quav UI starts a host.\n",
     "主机已停止，正在运行的 {} 个会话也一起停下了：历史都在，会话收到下一条消息时会接着进行。"
     "下一个 quav 界面会启动主机。\n"},
    {"next boot", "下次开机"},
    {"next login", "下次登录"},
    {"The system starts it again at the {} (host.service {}); quav config set host.service off "
     "stops that.\n",
     "系统会在{}时再次启动它（host.service {}）；quav config set host.service off "
     "可停止这一行为。\n"},
    {"The host is restarting.\n", "主机正在重启。\n"},
    {"The host is restarting, and 1 run stops: its history is kept, and its session's next "
     "message continues it.\n",
     "主机正在重启，正在运行的 1 个会话会停下：历史都在，会话收到下一条消息时会接着进行。\n"},
    {"The host is restarting, and {} runs stop: their history is kept, and a session's next "
     "message continues it.\n",
     "主机正在重启，正在运行的 {} 个会话会停下：历史都在，会话收到下一条消息时会接着进行。\n"},
    {"quav: interrupted\n", "quav: 已中断\n"},
    // host events, as its host leaves.
    {"quav: the host ended the event stream without saying why\n",
     "quav: 主机结束了事件流，没有说明原因\n"},
    {"quav: the host left: it was stopped (quav host stop)\n",
     "quav: 主机已退出：它被停止了（quav host stop）\n"},
    {"quav: the host left: its process was interrupted or told to end\n",
     "quav: 主机已退出：它的进程被中断或被要求结束\n"},
    {"quav: the host left: no UI held it for its grace time (host.daemon_grace)\n",
     "quav: 主机已退出：在它的宽限时间内没有界面使用它（host.daemon_grace）\n"},
    {"quav: the host left to restart; run quav host events again to follow it\n",
     "quav: 主机为重启而退出；再运行 quav host events 可继续跟随它\n"},
    {"quav: the host left to switch accounts; run quav host events again to follow it\n",
     "quav: 主机为切换账号而退出；再运行 quav host events 可继续跟随它\n"},
    {"quav: the host left to restart on a newer release; run quav host events again to follow "
     "it\n",
     "quav: 主机为在更新的版本上重启而退出；再运行 quav host events 可继续跟随它\n"},
    {"quav: the host left: serving its socket failed\n",
     "quav: 主机已退出：它的套接字服务失败了\n"},
    {"quav: the host left ({})\n", "quav: 主机已退出（{}）\n"},
};

// The serve role's lines on standard error.
constexpr chineseText kServe[] = {
    {"quav: serving device {} on {}; stop with Ctrl-C\n",
     "quav: 正在 {1} 上为设备 {0} 提供服务；按 Ctrl-C 停止\n"},
    {"quav: serving device {} on {}; stop with quav host stop\n",
     "quav: 正在 {1} 上为设备 {0} 提供服务；用 quav host stop 停止\n"},
    {"quav: serving device {} on {} until {} after the last UI leaves\n",
     "quav: 正在 {1} 上为设备 {0} 提供服务，直到最后一个界面离开 {2} 之后\n"},
    {"quav: web workbench at {} (open it with quav web)\n",
     "quav: 网页工作台在 {}（用 quav web 打开）\n"},
    {"quav: the UI that started this host no longer waits for it; leaving\n",
     "quav: 启动本主机的界面已不再等待它；退出\n"},
    {"to restart", "重启"},
    {"to switch accounts", "切换账号"},
    {"for an update", "更新"},
    {"quav: the host left {} and could not start again: {}\n",
     "quav: 主机为{}而退出，但未能再次启动：{}\n"},
    {"quav: the host left {} and goes on in the background as process {}, serving {}; its output "
     "goes to {}\n",
     "quav: 主机为{}而退出，在后台以进程 {} 继续运行，服务于 {}；它的输出写入 {}\n"},
    {"quav: the host left to switch accounts; the next UI starts it again\n",
     "quav: 主机为切换账号而退出；下一个界面会再启动它\n"},
    {"quav: the host left for an update that did not install; the next UI starts it again\n",
     "quav: 主机为更新而退出，但更新没有安装；下一个界面会再启动它\n"},
    {"stays until it is stopped; stop it (quav host stop)",
     "它会一直运行到被停止为止；请停止它（quav host stop）"},
    {"stops {} after its last UI closes; close it", "它会在最后一个界面关闭 {} 后停止；请关闭界面"},
    {"quav: a host is already running for this device: another quav serve, or one an open UI (a "
     "workbench page, quav desktop) started, which {}, then run quav serve again\n",
     "quav: 本设备已有主机在运行：另一个 quav serve，或由打开的界面（工作台页面、quav desktop）"
     "启动的主机，{}，然后再运行 quav serve\n"},
    {"quav: in this terminal: {} host stop, then {}\n",
     "quav: 在这个终端里：{} host stop，然后 {}\n"},
    {"quav: in this terminal, once it has stopped: {}\n", "quav: 在这个终端里，等它停止后：{}\n"},
    {"quav: this build has no workbench page or desktop window: such a host was started by a "
     "quav command, and {} host status says how many UIs hold it open\n",
     "quav: 这个版本没有工作台页面和桌面窗口：这样的主机是某个 quav 命令启动的；{} host status "
     "会显示有多少界面让它保持运行\n"},
    {"quav: a host is already running for this device; the service starts none\n",
     "quav: 本设备已有主机在运行；服务不再启动新的主机\n"},
    {"quav: another quav process holds {}; waiting for it to let go, at most {} "
     "(host.start_within)\n",
     "quav: 另一个 quav 进程占用着 {}；等它释放，最多 {}（host.start_within）\n"},
    {"quav: another quav process holds {} and has not let go of it in {} (host.start_within)\n",
     "quav: 另一个 quav 进程占用着 {}，在 {} 内没有释放（host.start_within）\n"},
    {"quav: interrupted while another quav process held {}\n",
     "quav: 在另一个 quav 进程占用 {} 时被中断\n"},
    {"quav: where this host serves could not be recorded: {}\n",
     "quav: 无法记录本主机的服务位置：{}\n"},
    {"{} (its client stopped reading the answer)", "{}（它的客户端不再读取回答）"},
    {"{} (its handler still at work)", "{}（它的处理仍在进行）"},
    {"{}, {}", "{}、{}"},
    {"quav: the graceful end of the host's servers ran out after {}; the host left without "
     "waiting longer\n",
     "quav: 主机服务的从容结束在 {} 后超时；主机没有再等就退出了\n"},
    {"quav: the graceful end of the host's servers ran out after {} with {} still being answered; "
     "the host left without finishing it\n",
     "quav: 主机服务的从容结束在 {} 后超时，{} 仍在回答中；主机没有等它完成就退出了\n"},
};

// The install command's lines and refusals.
constexpr chineseText kInstall[] = {
    {"install: quav {} is installed: {}\n", "install: quav {} 已安装：{}\n"},
    {"install: {} runs it\n", "install: 用 {} 运行它\n"},
    {"install: the release index's signature was NOT checked: {}\n",
     "install: 发布索引的签名没有经过检查：{}\n"},
    {"install: quav {} is installed already\n", "install: quav {} 已经安装\n"},
    {"install: quav {}, {}: {} files, {} bytes to download\n",
     "install: quav {}，{}：{} 个文件，需下载 {} 字节\n"},
    {"no release index: give --index or set update.url",
     "没有发布索引：请给出 --index 或设置 update.url"},
    {"no update.key is set: quav install takes a release only from an index signed with it",
     "没有设置 update.key：quav install 只从用它签名的索引安装发布版本"},
    {"update.key: {}", "update.key：{}"},
    {"no home folder: HOME is not set", "没有主目录：HOME 未设置"},
};

// Each row pairs a table's name with one of the arrays above and a flag, which is true for
// kFailures, kHostLeave and kInstall, the tables that hold refusals (kHostLeave and kInstall mix
// them with ordinary lines), and false for the other six. A new table needs its own row here to be
// reached through chineseTables(), and the 9 raised with it: a tenth row under a count of 9 does
// not compile. kSettingRefusals has no row, so whatever walks these tables does not meet its
// texts. The rows refer to arrays of static storage, which outlive every use of them.
constexpr std::array<chineseTable, 9> kTables{{
    {"labels", kLabels, false},
    {"conversation", kConversation, false},
    {"failures", kFailures, true},
    {"questions", kQuestions, false},
    {"help", kHelp, false},
    {"settings", kSettings, false},
    {"host stop and restart", kHostLeave, true},
    {"serve", kServe, false},
    {"install", kInstall, true},
}};

// The settings library's refusals and the configuration's, as the program's start and config set
// and config reset meet them: the reasons a value is refused for (a refusal of a value, NAME
// "VALUE" [from ORIGIN]: REASON, is worded around its reason, language.cc), the declared
// settings' own checks among them, and the refusals of the configuration as a whole.
constexpr chineseText kSettingRefusals[] = {
    // The reasons of the settings library.
    {"must be a whole number", "必须是整数"},
    {"must be true or false", "必须是 true 或 false"},
    {"must be a duration such as 30s, 5m, 2h or 30d", "必须是时长，如 30s、5m、2h 或 30d"},
    {"must be a size such as 1048576, 64KiB or 1MiB", "必须是大小，如 1048576、64KiB 或 1MiB"},
    {"must be a list of strings", "必须是字符串列表"},
    {"a duration needs its unit, such as \"30s\"", "时长需要带单位，如 \"30s\""},
    {"must be an http:// or https:// address", "必须是 http:// 或 https:// 地址"},
    {"has the wrong type for a {}", "类型不对，不能作为 {}"},
    {"must be at least {}", "不能小于 {}"},
    {"must be at most {}", "不能大于 {}"},
    {"must be at least {}, or 0s: {}", "不能小于 {}，或为 0s：{}"},
    {"must be one of {}", "必须是以下之一：{}"},
    {"must match {}", "必须匹配 {}"},
    {"{} is set by --{} for this host; the configuration would not take effect",
     "{} 在本机由 --{} 设置；写入配置不会生效"},
    {"{} is set by {}; the configuration would not take effect", "{} 由 {} 设置；写入配置不会生效"},
    {"{} is authored in {}; edit it there", "{} 写在 {} 中；请在那里修改"},
    {"its entrypoint was removed; read it again", "配置的入口文件已被删除；请重新读取"},
    {"it is at {}, you read {}; read it again", "配置现在是 {}，你读到的是 {}；请重新读取"},
    {"no setting {} on this host: quav config list shows them",
     "此主机上没有设置 {}：quav config list 会列出所有设置"},
    {"the configuration has no entrypoint", "配置没有入口文件"},
    // The checks of the declared settings.
    {"must be an absolute path", "必须是绝对路径"},
    {"names no program", "没有指明程序"},
    {"agent name {} must be 1 to 64 of a-z, 0-9, '.', '_' or '-'",
     "智能体名称 {} 必须由 1 到 64 个 a-z、0-9、“.”、“_” 或 “-” 组成"},
    {"agent {} needs a project and a harness", "智能体 {} 需要项目和 harness"},
    {"an offer over plain http:// could be changed on the way; use https:// or a folder",
     "经明文 http:// 提供的插件可能在传输途中被篡改；请使用 https:// 或文件夹"},
    {"an index over plain http:// could be changed on the way; use https:// or a folder",
     "经明文 http:// 读取的发布索引可能在传输途中被篡改；请使用 https:// 或文件夹"},
    {"a language code such as en or zh, or auto", "应为语言代码（如 en 或 zh），或 auto"},
    {"must be HH:MM-HH:MM, such as 22:00-08:00, or empty",
     "必须写作 HH:MM-HH:MM（如 22:00-08:00），或留空"},
    {"needs session.upload_messages on, the server holding what this device drops: set "
     "session.keep_local to 0 before turning conversations off, or turn them on before setting it",
     "需要打开 session.upload_messages，由服务器保存本设备删去的内容：关闭对话上传前先把 "
     "session.keep_local 设为 0，或先打开对话上传再设置它"},
    {"must be a model's name: 1 to 200 characters, no spaces or control characters",
     "必须是模型名称：1 到 200 个字符，不含空格或控制字符"},
    {"a channel is a name: stable, beta", "渠道是一个名称，如 stable、beta"},
    {"not a minisign public key: give the base64 line of the publisher's .pub file",
     "这不是 minisign 公钥：请给出发布者 .pub 文件中的 base64 那一行"},
    {"is longer than {} bytes, the limit a Unix socket path allows; set host.socket to a shorter "
     "path",
     "超过了 Unix 套接字路径允许的 {} 字节；请把 host.socket 设为更短的路径"},
    {"must be a loopback address with a port, such as 127.0.0.1:0, or off: the workbench speaks "
     "plain HTTP and is for this device only",
     "必须是带端口的回环地址（如 127.0.0.1:0），或 off：工作台使用明文 HTTP，只供本设备使用"},
    {"0 (the system's) or 10 to 24", "应为 0（系统默认）或 10 到 24"},
    {"at most {} characters (this is {})", "至多 {} 个字符（现在是 {} 个）"},
    {"0 (never), or at least 5m (this is {})", "应为 0（从不），或至少 5m（现在是 {}）"},
    {"at most {} places (this is {})", "至多 {} 个位置（现在是 {} 个）"},
    {"{} is named twice", "{} 出现了两次"},
    {"{} is not a chat's id, or <chat>:<topic>", "{} 不是聊天的 id，也不是 <chat>:<topic>"},
    {"{}: a topic is its first message's number, above 0",
     "{}：话题用它第一条消息的编号表示，须大于 0"},
    // secretary.hand_rules, a list of hand-over rules.
    {"rules{}: {}", "rules{}：{}"},
    {"not a list of rules: {}", "不是规则列表：{}"},
    {"at most {} rules (these are {})", "至多 {} 条规则（现在是 {} 条）"},
    {"{} is not one of {}", "{} 不是 {} 之一"},
    {"at most {} values", "至多 {} 个值"},
    {"each value is 1 to {} characters, not blank", "每个值为 1 到 {} 个字符，且不能全是空白"},
    {"a rule names at least one thing to match", "每条规则至少要指明一项匹配条件"},
    // The configuration as a whole, as the program's start reads it.
    {"the configuration names {}, which no module declares", "配置中写了 {}，但没有模块声明它"},
    {"the configuration's {} must be an object of settings", "配置中的 {} 必须是由设置组成的对象"},
    {"the configuration names {}.{}, which {} does not declare",
     "配置中写了 {}.{}，但 {} 没有声明它"},
    {"{} is the {}'s, set in quav, not in this machine's configuration",
     "{} 属于 {}，在 quav 中设置，而不是在本机的配置中"},
    {"{}: its default could not be found: {}", "{}：无法得出它的默认值：{}"},
    {"{}'s default: {}", "{} 的默认值有误：{}"},
    {"configuration directory {}: {}", "配置文件夹 {}：{}"},
    {"configuration {} must be a directory holding entrypoint.json (plydoc)",
     "配置 {} 必须是含有 entrypoint.json 的文件夹（plydoc）"},
    {"configuration {}: {}", "配置 {}：{}"},
    {"the configuration holds no valid {} now: correct it there, or set it again (quav config set "
     "{} \u2026)",
     "配置中现在没有有效的 {}：请在那里改正，或重新设置（quav config set {} \u2026）"},
    {"the configuration cannot be read now: correct its entrypoint.json",
     "现在无法读取配置：请改正它的 entrypoint.json"},
};

}  // namespace

// The span views kTables itself, nine rows built at compile time, so nothing is copied, the caller
// owns nothing and the view holds for the whole run, even while other static objects are being
// initialized. These rows are not the whole of the Chinese here: a caller that must cover every
// text, say to check that both sides of each pair take the same placeholders, has to go through
// settingRefusals() as well.
std::span<const chineseTable> chineseTables() { return kTables; }

// A flat list of pairs, with no table name and no flag, unlike the rows of chineseTables(). Many
// entries are only the reason part of a refusal, such as "must be at least {}", so they do not
// read as whole sentences by themselves. The Chinese in this list takes its values in the order of
// the English: in "it is at {}, you read {}" the first value is the current one on both sides. A
// translation that needs another order has to number its placeholders, as kServe does with {1}
// before {0}. The span stays valid for the whole run.
std::span<const chineseText> settingRefusals() { return kSettingRefusals; }

}  // namespace quav::cli
