// A library that loads but is no plug-in: xrs-sim must refuse it.
extern "C" int notAPlugin() { return 0; }
