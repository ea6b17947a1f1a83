// Asio must choose the same thread type in every source of a program: this source includes it
// before anything that brings in <pthread.h>, the order in which it used to fall back to Windows
// threads while sources with the other order used pthreads (and the shared inline code then joined
// one kind of thread as the other). The build passes the choice down; this fails to compile without.
#include <boost/asio/detail/thread.hpp>
// (first on purpose)
#include <type_traits>

#if !defined(BOOST_ASIO_HAS_PTHREADS)
#error "Asio's thread type depends on include order here: the build must define BOOST_ASIO_HAS_PTHREADS"
#else
static_assert(std::is_same_v<boost::asio::detail::thread, boost::asio::detail::posix_thread>,
              "every source must run Asio's internal threads as pthreads");
#endif
