// Account settings: the declarations, values and sources of the settings the
// account server keeps for an account or an organization.

include "common.thrift"

// One setting with its value
struct SettingField {
  1: string name
  2: string module
  3: string key
  4: string kind
  5: string scope
  6: string value
  7: string source
  8: string origin
  9: optional string pending_value
  10: optional string pending_origin
  11: list<string> options
  12: optional string min
  13: optional string max
  14: optional string zero_means
  15: string label_en
  16: string label_zh
  17: string help_en
  18: string help_zh
  19: bool restart
  20: bool secret
  21: bool advanced
  22: string flag
  23: string env
  24: bool writable
  25: optional string why
  26: optional string zero_means_zh
  27: optional bool folder
  28: optional string zero_path
}

// GET /chat/v1/me/settings (chat ListAccountSettings)
// GET /devices/v1/me/settings (devices ListAccountSettings)
// GET /memory/v1/me/settings (memory ListAccountSettings)
// GET /voice/v1/me/settings (voice ListAccountSettings)
struct ListAccountSettingsRequest {}

// The result of chat ListAccountSettings
// The result of devices ListAccountSettings
// The result of memory ListAccountSettings
// The result of voice ListAccountSettings
struct ListAccountSettingsResult {
  1: list<SettingField> items
  2: optional bool pushed
}

// PUT /chat/v1/me/settings/:name (chat SetAccountSetting)
// PUT /devices/v1/me/settings/:name (devices SetAccountSetting)
// PUT /memory/v1/me/settings/:name (memory SetAccountSetting)
// PUT /voice/v1/me/settings/:name (voice SetAccountSetting)
struct SetAccountSettingRequest {
  1: string name (path)
  2: string value
  3: WriteMeta write_meta
  4: optional string revision
  5: optional string expected
}

// DELETE /chat/v1/me/settings/:name (chat ResetAccountSetting)
// DELETE /devices/v1/me/settings/:name (devices ResetAccountSetting)
// DELETE /memory/v1/me/settings/:name (memory ResetAccountSetting)
// DELETE /voice/v1/me/settings/:name (voice ResetAccountSetting)
struct ResetAccountSettingRequest {
  1: string name (path)
  2: string command_id (query)
  3: optional string revision (query)
}

// The result of chat SetOrgSetting
// The result of chat ResetOrgSetting
// The result of chat SetAccountSetting
// The result of chat ResetAccountSetting
// The result of devices SetAccountSetting
// The result of devices ResetAccountSetting
// The result of memory SetAccountSetting
// The result of memory ResetAccountSetting
// The result of memory SetOrgSetting
// The result of memory ResetOrgSetting
// The result of project SetOrgSetting
// The result of project ResetOrgSetting
// The result of voice SetAccountSetting
// The result of voice ResetAccountSetting
// The result of voice SwitchVoiceOff
struct AccountSettingResult {
  1: SettingField setting
  2: optional Receipt receipt
}

// GET /chat/v1/orgs/:org/settings (chat ListOrgSettings)
// GET /memory/v1/orgs/:org/settings (memory ListOrgSettings)
// GET /project/v1/orgs/:org/settings (project ListOrgSettings)
struct ListOrgSettingsRequest {
  1: string org (path)
}

// The result of chat ListOrgSettings
// The result of memory ListOrgSettings
// The result of project ListOrgSettings
struct ListOrgSettingsResult {
  1: list<SettingField> items
}

// PUT /chat/v1/orgs/:org/settings/:name (chat SetOrgSetting)
// PUT /memory/v1/orgs/:org/settings/:name (memory SetOrgSetting)
// PUT /project/v1/orgs/:org/settings/:name (project SetOrgSetting)
struct SetOrgSettingRequest {
  1: string org (path)
  2: string name (path)
  /// the setting's new value as text (quav org settings ORG lists them with their values)
  3: string value
}

// DELETE /chat/v1/orgs/:org/settings/:name (chat ResetOrgSetting)
// DELETE /memory/v1/orgs/:org/settings/:name (memory ResetOrgSetting)
// DELETE /project/v1/orgs/:org/settings/:name (project ResetOrgSetting)
struct ResetOrgSettingRequest {
  1: string org (path)
  2: string name (path)
}
