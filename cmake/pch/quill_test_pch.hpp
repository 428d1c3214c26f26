// The precompiled header of the tests: the modules' one and GoogleTest, which every test file includes.
#pragma once

#include "quill_pch.hpp"

#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
