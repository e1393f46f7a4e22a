// The tone constants of the present shader's vignette: the neutral tone response as log2 of its
// output at the knots TONE_START_EV + TONE_STEP_EV * j, j = 0..24, and the scene white of the
// lightening vignette in EV (the values of the CPU's effects code).
const float TONE_START_EV = -8.0;
const float TONE_STEP_EV = 0.5;
const float SCENE_WHITE_EV = 3.5;
const float SCENE_WHITE = 11.3137083;  // 2^SCENE_WHITE_EV as the CPU rounds it
const float TONE_LOG2[25] = float[25](
    -11.9591, -11.3786, -10.7315, -10.1103, -9.4927, -8.9118, -8.3715, -7.863, -7.2939, -6.6531,
    -5.9415, -5.1927, -4.445, -3.7255, -3.03, -2.3507, -1.7167, -1.1963, -0.7893, -0.4904,
    -0.2758, -0.1308, -0.0448, -0.0049, 0.0);
