// Asio and Beast compiled once for the whole program (separate compilation keeps their headers out of
// every other translation unit's build time).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
