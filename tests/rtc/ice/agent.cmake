# The ICE agent on the virtual network: connect, NAT, role conflict, consent, bad checks.
vc_add_test(NAME rtc_ice_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp LIBS vc_rtc_ice_agent
            LABELS unit tsan TIMEOUT 120)
# Not a test: prints loopback throughput of the agent's data path against bare UDPConns.
add_executable(rtc_ice_agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(rtc_ice_agent_bench PRIVATE vc_rtc_ice_agent GTest::gtest)
