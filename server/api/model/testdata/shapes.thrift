// Records of shapes that the common family lacks, for the record model's tests.
include "../../idl/common.thrift"

// No value 0.
enum Level {
  LOW = 1,
  HIGH = 2,
}

// Gaps, a negative value and the extremes of 64 bits.
enum Spread {
  FLOOR = -9223372036854775808,
  MINUS = -1,
  NONE = 0,
  FIVE = 5,
  CEILING = 9223372036854775807,
} (from_string)

// Ids out of declaration order, as the account status has them.
struct Status {
  1: bool signed_in
  2: optional string server
  14: optional string display_name
  20: optional string email
  21: optional Level level
  15: optional string sign_in_error
  16: string owner
}

struct Nothing {}

// Every scalar type, required and optional.
struct Scalars {
  1: string s
  2: bool b
  3: i8 small
  4: i32 medium
  5: i64 large
  6: double real
  7: binary data
  8: Level level
  9: optional string opt_s
  10: optional bool opt_b
  11: optional i8 opt_small
  12: optional i32 opt_medium
  13: optional i64 opt_large
  14: optional double opt_real
  15: optional binary opt_data
  16: optional Level opt_level
}

// Lists, maps and nested records under each mark.
struct Containers {
  1: list<string> names
  2: map<string,i64> counts
  3: optional list<string> tags
  4: optional map<string,string> labels
  5: optional list<string> kept (empty_written)
  6: optional map<string,string> kept_map (empty_written)
  7: list<Scalars> items
  8: optional map<string,Scalars> by_name
  9: optional list<Level> levels
  10: optional list<binary> blobs
  11: optional list<double> reals
  12: Scalars one
  13: optional Nothing nothing (empty_written)
  14: optional list<i8> smalls
  15: optional map<string,Code> codes
  16: optional Containers next
}

// A request with binding marks and program names of every rule.
struct Request {
  1: string owner (path)
  2: optional i32 wait_ms (query)
  3: optional list<string> ids (query)
  4: optional string inputs_json
  5: string sha256
  6: optional string callback_url
  7: WriteMeta write_meta
  8: optional string ttl_uri_id
}
