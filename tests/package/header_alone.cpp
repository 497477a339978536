// The public header must compile with nothing included before it.
#include <OrbelReport.h>
