// ostrel-server: the personal assistant server.

#include "server/app/app.h"

int main() { return ostrel::app::Run(); }
