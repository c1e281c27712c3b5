-- Claude's own auto mode is no longer offered: its agents ask instead. Other harnesses keep it.
UPDATE agent_hosted SET mode = 'ask' WHERE harness = 'claude' AND mode = 'auto';
