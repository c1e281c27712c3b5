// The voice family: the account server's speech services and what the account
// spent on them.

include "common.thrift"

// The server's speech services for the account
struct VoiceStatus {
  1: bool recognize
  2: bool synthesize
  3: optional string reason
  4: i32 max_seconds
  5: string month
  6: i64 spent_micro
  7: i64 cap_micro
  8: i64 reserve_micro
  9: list<string> voices
  10: string voice
  11: bool enabled
}

// GET /voice/v1/status (voice GetVoice)
struct GetVoiceRequest {}

// The result of voice GetVoice
struct GetVoiceResult {
  1: VoiceStatus voice
}

// POST /voice/v1/recognize (voice Recognize)
struct RecognizeRequest {
  /// one whole sentence as a WAV file of 16-bit mono samples at 16 kHz
  1: binary audio
  /// the language spoken, a code of two or three letters such as en or zh
  2: optional string language
}

// The result of voice Recognize
struct RecognizeResult {
  1: string text
  2: double seconds
  3: i64 cost_micro
}

// POST /voice/v1/synthesize (voice Synthesize)
struct SynthesizeRequest {
  /// the text to speak, or SSML markup with --ssml
  1: string text
  /// the text is SSML markup
  2: optional bool ssml
  /// one of the voices offered (quav voice status lists them)
  3: optional string voice
}

// The result of voice Synthesize
struct SynthesizeResult {
  1: binary audio
  2: string format
  3: i32 chars
  4: i64 cost_micro
}

// POST /voice/v1/me/settings/feishu/off (voice SwitchVoiceOff)
struct SwitchVoiceOffRequest {
  1: WriteMeta write_meta
}
