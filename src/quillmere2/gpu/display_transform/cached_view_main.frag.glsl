// Forward through the selected view into display encoding, limited to the
// display range, then back to scene-linear through the inverse "Standard"
// view. Neither processor sees alpha: the source alpha is written unchanged.
// The source has the target's size: each pixel reads its own texel directly,
// whatever filter the host gave the source texture.
//
// Non-finite colour, as on the CPU: NaN enters the view as 0, a NaN the view
// produces is limited to 0, infinities are limited to the display range.
void main()
{
  vec4 c = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
  vec3 colour = mix(c.rgb, vec3(0.0), isnan(c.rgb));
  vec4 shown = qm_selected_view(vec4(colour, 1.0));
  shown.rgb = mix(clamp(shown.rgb, 0.0, 1.0), vec3(0.0), isnan(shown.rgb));
  vec3 working = qm_normal_linear(vec4(shown.rgb, 1.0)).rgb;
  // Round-off less than 1e-4 outside [0, 1] goes onto the bound.
  vec3 bounded = clamp(working, 0.0, 1.0);
  working = mix(working, bounded, lessThan(abs(working - bounded), vec3(1e-4)));
  result = vec4(working, c.a);
}
