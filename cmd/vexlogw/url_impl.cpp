// The URL library's compiled part, built into the program so the Windows
// cross-build needs no prebuilt library.
#include <boost/url/src.hpp>
