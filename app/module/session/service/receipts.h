// The receipts of the session service's writes, shared by the service and its parts: the receipt
// service of its ordinary writes. The claims of command ids and the receipts behind them are
// receipt::Commands', over the modules' receipted writes (hostcontract::Receipts).
#pragma once

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/module/session/service/receipt/receipt.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::session::service {

inline constexpr char kSessionReceipts[] = "session";

}  // namespace quav::session::service
