quav_bench(jsonl_bench harness_jsonl base nlohmann_json::nlohmann_json)
