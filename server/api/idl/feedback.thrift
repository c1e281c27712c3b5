// The feedback family: what a person sends about the system.

include "common.thrift"

// Where the feedback was given; every field is optional and carried unchanged.
struct FeedbackEnv {
  1: optional string version
  2: optional string surface
  3: optional string platform
  4: optional string user_agent
  5: optional string lang
  6: optional string view
  7: optional string project_id
  8: optional string subject_id
  9: optional string session_id
}

// One screenshot.
struct FeedbackImage {
  1: string mime
  2: string base64
}

struct SubmitFeedbackRequest {
  1: WriteMeta write_meta
  2: string kind
  3: string area
  4: string text
  5: optional FeedbackEnv env
  6: optional list<FeedbackImage> images
}

struct SubmitFeedbackResult {
  1: string feedback_id
  2: Receipt receipt
  3: optional bool notices
}

// Written as {}.
struct GetFeedbackStateRequest {}

// The bounds a submission is held to.
struct GetFeedbackStateResult {
  1: bool enabled
  2: i32 text_max
  3: i32 images_max
  4: i64 image_bytes_max
  5: i64 images_bytes_max
}
