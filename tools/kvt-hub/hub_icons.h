// kvt-hub's icons by state, as its resources (kvt-hub.rc, Windows) number them: drawn by
// icons/make_icons.py. The first is also the program's own icon, which Explorer shows.
#pragma once

#define KVT_HUB_ICON_OK 1       // every bridge asked for runs, and KVTBridge answers
#define KVT_HUB_ICON_TROUBLE 2  // KVTBridge does not answer
#define KVT_HUB_ICON_ERROR 3    // a bridge asked for could not start
