/*
 * Gives the fuzzer and the seed writer one record that walks through the JSON field kinds. A
 * visitor handed to fields() gets each key with a reference to its member, so one list serves
 * encoding, decoding and the fuzzer's presence check. Inner nests inside Everything directly, in
 * optionals and in vectors.
 */
#pragma once

// A record with a field of every kind the JSON rules know, each plain and "omit".

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace dorv::fuzz {

// Both fields are "omit", so a default Inner has no key to write.
struct Inner {
  std::string S;
  int64_t I = 0;
  template <class V>
  void fields(V& v) {
    v("s", S, json::omit);
    v("i", I, json::omit);
  }
};

// Members ending in O are the "omit" twins; R has none.
struct Everything {
  std::string S, SO;
  bool B = false, BO = false;
  int64_t I = 0, IO = 0;
  int N = 0, NO = 0;
  double D = 0, DO = 0;
  std::vector<std::string> VS, VSO;
  std::vector<int64_t> VI, VIO;
  std::array<int64_t, 2> P{}, PO{};
  std::map<std::string, std::string> MS, MSO;
  std::map<std::string, int64_t> MI, MIO;
  Inner R;
  std::optional<Inner> OR, ORO;
  std::vector<Inner> VR, VRO;

  template <class V>
  void fields(V& v) {
    v("s", S);
    v("s_o", SO, json::omit);
    v("b", B);
    v("b_o", BO, json::omit);
    v("i", I);
    v("i_o", IO, json::omit);
    v("n", N);
    v("n_o", NO, json::omit);
    v("d", D);
    v("d_o", DO, json::omit);
    v("vs", VS);
    v("vs_o", VSO, json::omit);
    v("vi", VI);
    v("vi_o", VIO, json::omit);
    v("p", P);
    v("p_o", PO, json::omit);
    v("ms", MS);
    v("ms_o", MSO, json::omit);
    v("mi", MI);
    v("mi_o", MIO, json::omit);
    v("r", R);
    v("or", OR);
    v("or_o", ORO, json::omit);
    v("vr", VR);
    v("vr_o", VRO, json::omit);
  }
};

}  // namespace dorv::fuzz
