// Robust contrast-adaptive sharpening of the texel at p from its four neighbours:
//   b
// d e f
//   h
// The includer defines RCAS_T (scalar type), RCAS_V3 (its three-component vector) and
// RCAS_LOAD(p) (the colour at integer position p, within 0 and 1, edges repeated). With
// RCAS_DENOISE the negative lobe is softened where the centre stands out from its ring like
// noise does.

RCAS_V3 RcasFilter(ivec2 p, RCAS_T sharpness) {
    const RCAS_V3 b = RCAS_LOAD(p + ivec2(0, -1));
    const RCAS_V3 d = RCAS_LOAD(p + ivec2(-1, 0));
    const RCAS_V3 e = RCAS_LOAD(p);
    const RCAS_V3 f = RCAS_LOAD(p + ivec2(1, 0));
    const RCAS_V3 h = RCAS_LOAD(p + ivec2(0, 1));

    // Sharpening weight limit per unit of sharpness.
    const RCAS_T lobe_limit = RCAS_T(0.25 - 1.0 / 16.0);
    const RCAS_V3 ring_min = min(min(b, d), min(f, h));
    const RCAS_V3 ring_max = max(max(b, d), max(f, h));
    const RCAS_V3 lo = min(ring_min, e);
    const RCAS_V3 hi = max(ring_max, e);
    // The strongest negative lobe for which the result stays within 0 and 1, per channel; the
    // floors on the divisors keep flat black and flat white from dividing by zero.
    const RCAS_T tiny = RCAS_T(1.0 / 16384.0);
    const RCAS_V3 to_zero = lo / max(RCAS_T(4) * ring_max, RCAS_V3(tiny));
    const RCAS_V3 to_one = (RCAS_T(1) - hi) / min(RCAS_T(4) * ring_min - RCAS_T(4), RCAS_V3(-tiny));
    const RCAS_V3 lobes = max(-to_zero, to_one);
    RCAS_T lobe = max(-lobe_limit, min(max(max(lobes.r, lobes.g), lobes.b), RCAS_T(0))) * sharpness;
#ifdef RCAS_DENOISE
    // Luma (times two) of the five taps; a centre far from its ring's mean relative to the
    // neighbourhood's range halves the lobe at most.
    const RCAS_V3 to_luma = RCAS_V3(0.5, 1.0, 0.5);
    const RCAS_T bl = dot(b, to_luma);
    const RCAS_T dl = dot(d, to_luma);
    const RCAS_T el = dot(e, to_luma);
    const RCAS_T fl = dot(f, to_luma);
    const RCAS_T hl = dot(h, to_luma);
    const RCAS_T luma_range = max(max(max(bl, dl), max(el, fl)), hl) -
                              min(min(min(bl, dl), min(el, fl)), hl);
    RCAS_T noise = RCAS_T(0.25) * (bl + dl + fl + hl) - el;
    noise = clamp(abs(noise) / max(luma_range, tiny), RCAS_T(0), RCAS_T(1));
    lobe *= RCAS_T(1) - RCAS_T(0.5) * noise;
#endif
    return (e + lobe * (b + d + f + h)) / (RCAS_T(4) * lobe + RCAS_T(1));
}
