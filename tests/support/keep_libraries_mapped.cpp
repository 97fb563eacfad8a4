// Sanitizer builds only: shared libraries stay mapped after dlclose, so a
// leak report at exit can still name the system library (X11, D-Bus, Mesa)
// that owns an allocation and tests/lsan.supp can leave those out.
extern "C" int dlclose(void*) { return 0; }
