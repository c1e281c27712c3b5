// The error envelope: the JSON body of every answer whose HTTP status is outside 200 to 299.
// No record or operation refers to it.

struct ErrorResponse {
  1: Error error                         // an answer without it carries no typed failure
  2: optional string request_id          // "h" and 16 lowercase hex digits from the host
}
