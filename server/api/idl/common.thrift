// The common family: the records that every other family shares.

// The code of a failure, in Error.code. The host answers each with its HTTP status (HTTPStatus).
enum Code {
  UNSPECIFIED = 0,
  INVALID_ARGUMENT = 1,
  NOT_FOUND = 2,
  ALREADY_EXISTS = 3,
  VERSION_CONFLICT = 4,
  COMMAND_REUSED = 5,
  UNAUTHENTICATED = 6,
  PERMISSION_DENIED = 7,
  FAILED_PRECONDITION = 8,
  UNAVAILABLE = 9,
  INTERNAL = 10,
  RESOURCE_EXHAUSTED = 11,
} (from_string)

// Why an operation failed, in a stable form that programs tell apart.
struct Reason {
  1: string key                          // module, a point, a snake_case key
  2: optional map<string,string> args    // the named arguments, as text
  3: optional map<string,Reason> parts   // the reasons of arguments that are failures
}

// One failure of an operation.
struct Error {
  1: Code code
  2: string message                      // in English, for people
  3: optional string field               // the request field at fault, as wire names
  4: optional map<string,string> details
  5: optional Reason reason              // absent only when the failure has no key
  6: optional i64 retry_after_ms         // 0 or less is no hint
}

// The outcome of a retryable write, in Receipt.outcome.
enum WriteOutcome {
  UNSPECIFIED = 0,
  APPLIED = 1,
  REPLAYED = 2,
}

// Where a listing continues.
struct PageInfo {
  1: optional string next_cursor         // absent (or empty) on the last page
}

// What makes a write retryable: the caller's name for it.
struct WriteMeta {
  1: string command_id
}

// The proof that a retryable write was carried out.
struct Receipt {
  1: string command_id
  2: WriteOutcome outcome
  3: optional string version             // the written object's version, as decimal text
  4: string recorded_at                  // RFC 3339 UTC with milliseconds
}
