// The POP3 test servers in one include: the scenario player, the mailbox server, the sockets
// and the byte-stuffing rule.
#pragma once

#include "support/mailbox_server.h"
#include "support/pop3_text.h"
#include "support/scenario.h"
#include "support/sockets.h"
