// The question family: the answer to one question of a held request.

// The answer to one question of a held request
struct QuestionAnswer {
  1: string question_id
  2: optional list<string> selections (empty_written)
  3: optional string text
}
