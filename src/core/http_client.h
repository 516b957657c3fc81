#pragma once

// The HTTP client lives in the network layer; src/main.cpp still names it by
// its former path until its start-up is rewritten.
#include "net/http_client.h"
