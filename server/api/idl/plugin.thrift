// The plugin family: plugins, their manifests, states and settings.

include "common.thrift"

enum PluginState {
  UNSPECIFIED = 0,
  DISABLED = 1,
  STARTING = 2,
  RUNNING = 3,
  RESTARTING = 4,
  WAITING = 5,
  FAILED = 6,
  ON = 7,
}

// One operation of the host that the plugin asks to call
struct PluginGrant {
  1: string op
  2: optional bool optional
}

// One setting the plugin declares
struct PluginSettingSpec {
  1: string name
  2: string kind
  3: optional string default_value
  4: optional bool secret
  5: optional string place
  6: optional list<string> choices
  7: optional string label_en
  8: optional string label_zh
}

// A tool server that the plugin gives to agents
struct PluginTool {
  1: string name
  2: list<string> command
  3: optional map<string,string> bypass_env
  4: optional string instructions
}

// A browser extension that the plugin carries
struct PluginBrowserExtension {
  1: string dir
  2: optional string native_host
  3: optional list<string> native_command
}

// What a plugin declares of itself
struct PluginManifest {
  1: string name
  2: optional string version
  3: optional list<string> command
  4: list<PluginGrant> grants
  5: optional list<PluginSettingSpec> settings
  6: optional string runs_on
  7: optional string summary_en
  8: optional string summary_zh
  9: optional list<string> systems
  10: optional list<PluginTool> tools
  11: optional PluginBrowserExtension browser_extension
}

// The value of one declared setting
struct PluginSetting {
  1: string name
  2: string value
  3: bool set
  4: bool secret
}

// An installed plugin
struct Plugin {
  1: PluginManifest manifest
  2: PluginState state
  3: list<string> granted
  4: optional string reason
  5: optional i64 pid
  6: i32 restarts
  7: optional string installed_at
  8: optional string status
  9: list<PluginSetting> settings
  10: optional string folder
  11: bool applied
}

// GET /plugin/v1/plugins (plugin ListPlugins)
struct ListPluginsRequest {}

// The result of plugin ListPlugins
struct ListPluginsResult {
  1: list<Plugin> items
}

// GET /plugin/v1/plugins/:name (plugin GetPlugin)
struct GetPluginRequest {
  1: string name (path)
}

// POST /plugin/v1/plugins (plugin InstallPlugin)
struct InstallPluginRequest {
  1: WriteMeta write_meta
  /// a folder that holds the plugin (its plugin.json)
  2: optional string path
  /// the name of an optional grant
  3: optional list<string> without
  /// show what would be installed and granted, writing nothing
  4: optional bool preview
  /// the name of a plugin that the index offers (quav plugin offered)
  5: optional string offered
  /// install over an installed plugin of the same name, keeping its settings and whether it is
  /// enabled
  6: optional bool replace
}

// GET /plugin/v1/offered (plugin ListOfferedPlugins)
struct ListOfferedPluginsRequest {}

// A plugin that the plugin index offers
struct OfferedPlugin {
  1: PluginManifest manifest
  2: bool available
  3: optional string reason
  4: optional string installed
}

// The result of plugin ListOfferedPlugins
struct ListOfferedPluginsResult {
  1: string index
  2: list<OfferedPlugin> items
}

// Result of plugin GetPlugin, InstallPlugin, EnablePlugin, DisablePlugin and SetPluginSetting
struct PluginResult {
  1: Plugin plugin
  2: optional Receipt receipt
}

// POST /plugin/v1/plugins/:name/remove (plugin RemovePlugin)
// Of plugin EnablePlugin, POST /plugin/v1/plugins/:name/enable
// Of plugin DisablePlugin, POST /plugin/v1/plugins/:name/disable
struct PluginNameRequest {
  1: WriteMeta write_meta
  2: string name (path)
}

// The result of plugin RemovePlugin
struct RemovePluginResult {
  1: Receipt receipt
}

// PUT /plugin/v1/plugins/:name/settings/:setting (plugin SetPluginSetting)
struct SetPluginSettingRequest {
  1: WriteMeta write_meta
  2: string name (path)
  3: string setting (path)
  /// the new value as text, checked against the setting's kind
  4: string value (secret)
}

// GET /plugin/v1/self (plugin GetPluginSelf)
struct GetPluginSelfRequest {}

// What the calling plugin learns of itself
struct PluginSelf {
  1: string name
  2: string account_id
  3: map<string,string> settings (secret)
  4: string state_dir
}

// PUT /plugin/v1/self/settings/:setting (plugin SetPluginSelfSetting)
struct SetPluginSelfSettingRequest {
  1: string setting (path)
  2: string value
}

// POST /plugin/v1/self/status (plugin ReportPluginStatus)
struct ReportPluginStatusRequest {
  1: string text
}

// Result of plugin GetPluginSelf and SetPluginSelfSetting
struct PluginSelfResult {
  1: PluginSelf self
}

// The result of plugin ReportPluginStatus
struct ReportPluginStatusResult {}
