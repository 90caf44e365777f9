// Asio compiled once for the whole program (separate compilation keeps its implementation out of every other
// translation unit's build time).
#include <boost/asio/impl/src.hpp>
