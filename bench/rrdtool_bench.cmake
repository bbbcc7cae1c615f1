# The rrdtool layer's benchmark (run by hand, not by CI). From the bench
# directory's CMakeLists.txt: include(rrdtool_bench.cmake)
add_executable(rrdtool_bench ${CMAKE_CURRENT_LIST_DIR}/rrdtool_bench.cpp)
target_link_libraries(rrdtool_bench PRIVATE rrdtool)
