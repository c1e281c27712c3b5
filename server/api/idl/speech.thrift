// The speech family: this host's speech-to-text.

// What this host's speech-to-text can do
struct SpeechStatus {
  1: bool available
  2: string engine
  3: optional string reason
  4: optional string model
  5: string language
  6: i32 max_seconds
  7: optional bool off
}

// GET /speech/v1/status (speech GetSpeech)
struct GetSpeechRequest {}

// The result of speech GetSpeech
struct GetSpeechResult {
  1: SpeechStatus speech
}

// POST /speech/v1/transcribe (speech Transcribe)
struct TranscribeRequest {
  /// a WAV file's bytes
  1: binary audio
  /// the language spoken, a code of two or three letters such as "en" or "zh", or "auto"; the
  /// host's default language when absent or empty
  2: optional string language
}

// One piece of the text found
struct SpeechSegment {
  1: i64 start_ms
  2: i64 end_ms
  3: string text
}

// The result of speech Transcribe
struct TranscribeResult {
  1: string text
  2: list<SpeechSegment> segments
  3: string language
  4: double seconds
}
