#include "app/module/session/profile_draft.h"
