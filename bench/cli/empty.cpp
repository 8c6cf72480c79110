// The floor of kescl's start-up figure: a C++ program that does nothing but load the
// C++ runtime, started the same way as kescl.
#include <string>

int main(int argc, char **)
{
    std::string s(static_cast<size_t>(argc), 'x'); // keeps libstdc++ among the loaded libraries
    return s.size() > 1000 ? 1 : 0;
}
