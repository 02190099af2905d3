# The ICE agent on the virtual network: connect, NAT, role conflict, consent, bad checks.
vc_add_test(NAME rtc_ice_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp LIBS vc_rtc_ice_agent
            LABELS unit tsan TIMEOUT 120)
# Not a test: prints loopback throughput of the agent's data path against bare UDPConns.
add_executable(rtc_ice_agent_bench ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(rtc_ice_agent_bench PRIVATE vc_rtc_ice_agent GTest::gtest)
# Server-reflexive, relay (coturn on loopback, started by the test) and ICE-TCP candidates.
vc_add_test(NAME rtc_ice_agent_gather_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_gather_test.cpp
            LIBS vc_rtc_ice_agent vc_rtc_ice_tcp LABELS unit tsan TIMEOUT 180)
