#ifndef ORBELREPORT_COLLECTOR_RETRYAFTER_H
#define ORBELREPORT_COLLECTOR_RETRYAFTER_H

#include <string>

namespace OrbelCollector {

/** Seconds until a client should come back: drawn from [base, 2 * base], so clients spread out. */
std::string retryAfterSeconds(int baseSeconds);

} // namespace OrbelCollector

#endif
