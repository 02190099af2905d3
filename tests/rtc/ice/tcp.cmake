# ICE over TCP: framing with odd splits, the shared listener's demultiplexing and its refusals,
# active connections, and an agent's connections behind one PacketConn.
vc_add_test(NAME rtc_ice_tcp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_conn_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tcp_agent_conn_test.cpp LIBS vc_rtc_ice_tcp LABELS unit tsan TIMEOUT 120)
# Not a test: prints framed datagram throughput on one TCP connection next to a plain TCP stream.
add_executable(rtc_ice_tcp_bench ${CMAKE_CURRENT_LIST_DIR}/tcp_bench.cpp)
target_link_libraries(rtc_ice_tcp_bench PRIVATE vc_rtc_ice_tcp GTest::gtest)
