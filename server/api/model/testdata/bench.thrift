// The record of the codec benchmark: about twenty fields of the usual kinds.

struct BenchOwner {
  1: string id
  2: string name
  3: i64 joined_ms
  4: optional bool admin
}

struct BenchItem {
  1: string id
  2: string title
  3: string summary
  4: string project_id
  5: string created_at
  6: string updated_at
  7: optional string archived_at
  8: i64 seq
  9: i64 size_bytes
  10: i32 messages
  11: i32 turns
  12: optional i32 unread
  13: bool pinned
  14: bool archived
  15: optional string model
  16: optional string branch
  17: BenchOwner owner
  18: optional map<string,string> labels
  19: optional list<string> tags
  20: double score
  21: string version
}

struct BenchList {
  1: list<BenchItem> items
}
