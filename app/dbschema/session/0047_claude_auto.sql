-- Claude's own auto mode is no longer offered: its sessions ask instead. Other harnesses keep it.
UPDATE session_session SET mode_choice = 'ask', version = version + 1
  WHERE harness = 'claude' AND mode_choice = 'auto';
