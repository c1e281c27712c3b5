#include "app/module/terminal/service/contract.h"
