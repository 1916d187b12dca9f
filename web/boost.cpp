// Asio's and Beast's own compiled parts, once for the bridge (their separate compilation): the
// bridge's files then compile only what they use of the two libraries. Nothing of ours is here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
