//! Voice isolation inference: the three DeepFilterNet3 graphs run frame by frame on tract, with
//! the spectral analysis, feature extraction, gains, deep filter and synthesis around them.
//!
//! A `Template` holds the parsed model settings and the three optimised plans; it is loaded once
//! and shared (read-only) by any number of `Instance`s, each of which owns the recurrent and
//! convolution states of the graphs and the DSP state of one audio stream.
//!
//! The C ABI at the bottom is the only way in. Every entry catches panics, so none crosses into
//! C++; failures come back as owned C strings, freed with `vi_string_free`.

use std::ffi::{c_char, c_int, CString};
use std::io::Read;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::Arc;

use anyhow::{anyhow, bail, ensure, Context, Result};
use num_complex::Complex32;
use realfft::{ComplexToReal, RealFftPlanner, RealToComplex};
use tract_onnx::prelude::*;
use tract_pulse::internal::{PulsedModel, PulsedModelExt};

type Plan = TypedSimplePlan<TypedModel>;
type State = TypedSimpleState<TypedModel, Arc<Plan>>;

/// Runtime parameters that apply to every instance made from a template.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct ViParams {
    /// Initial attenuation limit in dB (magnitude counts; >= 100: none, < 0.01: no reduction).
    pub atten_lim_db: f32,
    /// Below this local SNR (dB) the frame is treated as noise only: zero mask.
    pub min_db_thresh: f32,
    /// Above this local SNR (dB) the frame is clean: no processing.
    pub max_db_erb_thresh: f32,
    /// Above this local SNR (dB) only the ERB gains run, not the deep filter.
    pub max_db_df_thresh: f32,
    /// Post filter switch; only 0 (off) is supported.
    pub post_filter: c_int,
    /// Post filter strength; unused while the post filter is off.
    pub post_filter_beta: f32,
}

/// Settings read from the archive's config.ini.
#[derive(Clone, Debug)]
struct ModelConfig {
    sr: usize,
    fft_size: usize,
    hop_size: usize,
    nb_erb: usize,
    nb_df: usize,
    df_order: usize,
    df_lookahead: usize,
    conv_lookahead: usize,
    min_nb_erb_freqs: usize,
    norm_tau: f32,
}

fn parse_config(text: &str) -> Result<ModelConfig> {
    let mut section = String::new();
    let mut values = std::collections::HashMap::new();
    for line in text.lines() {
        let line = line.trim();
        if line.is_empty() || line.starts_with('#') || line.starts_with(';') {
            continue;
        }
        if let Some(name) = line.strip_prefix('[').and_then(|l| l.strip_suffix(']')) {
            section = name.trim().to_ascii_lowercase();
        } else if let Some((key, value)) = line.split_once('=') {
            values.insert(format!("{}.{}", section, key.trim().to_ascii_lowercase()), value.trim().to_string());
        }
    }
    let get = |key: &str| -> Result<&str> {
        values.get(key).map(|s| s.as_str()).ok_or_else(|| anyhow!("config.ini has no {}", key))
    };
    let int = |key: &str| -> Result<usize> {
        let v = get(key)?;
        v.parse::<usize>().with_context(|| format!("config.ini: {} = {:?} is not a count", key, v))
    };
    let model = get("deepfilternet.model").or_else(|_| get("train.model")).unwrap_or("deepfilternet3");
    ensure!(model == "deepfilternet3", "config.ini names model {:?}, expected deepfilternet3", model);
    let norm_tau = get("df.norm_tau")?;
    let cfg = ModelConfig {
        sr: int("df.sr")?,
        fft_size: int("df.fft_size")?,
        hop_size: int("df.hop_size")?,
        nb_erb: int("df.nb_erb")?,
        nb_df: int("df.nb_df")?,
        df_order: int("df.df_order")?,
        df_lookahead: int("df.df_lookahead")?,
        conv_lookahead: int("deepfilternet.conv_lookahead")?,
        min_nb_erb_freqs: int("df.min_nb_erb_freqs")?,
        norm_tau: norm_tau.parse().with_context(|| format!("config.ini: norm_tau = {:?}", norm_tau))?,
    };
    // The DSP below relies on an analysis window of two hops and on these limits.
    ensure!(cfg.sr > 0 && cfg.hop_size > 0 && cfg.fft_size == 2 * cfg.hop_size, "config.ini: fft_size must be twice hop_size");
    ensure!(cfg.nb_erb > 0 && cfg.nb_erb <= cfg.fft_size / 2 + 1, "config.ini: bad nb_erb");
    ensure!(cfg.nb_df > 0 && cfg.nb_df <= cfg.fft_size / 2 + 1, "config.ini: bad nb_df");
    ensure!(cfg.df_order > 0 && cfg.df_order <= 16, "config.ini: bad df_order");
    // The gains and the attenuation limit reach back this far into the buffered spectra.
    ensure!(cfg.conv_lookahead.max(cfg.df_lookahead) < cfg.df_order && cfg.conv_lookahead == 2, "config.ini: unsupported look-ahead");
    ensure!(cfg.norm_tau > 0.0, "config.ini: bad norm_tau");
    Ok(cfg)
}

/// Widths (in FFT bins) of the ERB bands: equal steps on the ERB scale, at least `min_nb` bins
/// each, the last band absorbing the rest so that all `fft/2 + 1` bins are covered.
fn erb_widths(sr: usize, fft: usize, nb: usize, min_nb: usize) -> Result<Vec<usize>> {
    let f2e = |f: f64| 9.265 * (f / (24.7 * 9.265)).ln_1p();
    let e2f = |e: f64| 24.7 * 9.265 * ((e / 9.265).exp() - 1.0);
    let (lo, hi) = (f2e(0.0), f2e(sr as f64 / 2.0));
    let (step, width) = ((hi - lo) / nb as f64, sr as f64 / fft as f64);
    let mut out: Vec<i64> = Vec::with_capacity(nb);
    let (mut prev, mut over) = (0i64, 0i64);
    let min_nb = min_nb as i64;
    for i in 1..=nb {
        let fb = (e2f(lo + i as f64 * step) / width).round_ties_even() as i64;
        let n = fb - prev - over;
        over = if n < min_nb { min_nb - n } else { 0 };
        out.push(n.max(min_nb));
        prev = fb;
    }
    let total: i64 = out.iter().sum();
    let last = out.last_mut().unwrap();
    *last += 1;
    *last -= total + 1 - (fft / 2 + 1) as i64;
    ensure!(out.iter().all(|&w| w > 0), "ERB bands do not fit the spectrum");
    Ok(out.into_iter().map(|w| w as usize).collect())
}

/// The norm decay exp(-hop/sr/tau), rounded to the fewest decimals (at least three) below 1.
fn norm_alpha(hop: usize, sr: usize, tau: f32) -> f32 {
    let a = (-(hop as f64 / sr as f64) / tau as f64).exp();
    let mut p = 3;
    loop {
        let scale = 10f64.powi(p);
        let r = (a * scale).round() / scale;
        if r < 1.0 || p > 12 {
            return r as f32;
        }
        p += 1;
    }
}

/// One graph: its optimised streaming plan and the positions of its named inputs and outputs.
struct Graph {
    plan: Arc<Plan>,
    inputs: Vec<String>,
    outputs: Vec<String>,
}

impl Graph {
    fn input(&self, name: &str) -> Result<usize> {
        self.inputs.iter().position(|n| n == name).ok_or_else(|| anyhow!("graph has no input {}", name))
    }
    fn output(&self, name: &str) -> Result<usize> {
        self.outputs.iter().position(|n| n == name).ok_or_else(|| anyhow!("graph has no output {}", name))
    }
}

/// Loads one ONNX graph, fixes its input shapes with a streaming time axis `S` and turns it into a
/// plan that takes one frame per call (tract's pulsifier with a pulse of 1).
fn load_graph(name: &str, bytes: &[u8], input_shapes: &[(&str, &[i64])]) -> Result<Graph> {
    let mut model = tract_onnx::onnx()
        .with_ignore_output_shapes(true)
        .model_for_read(&mut &*bytes)
        .with_context(|| format!("{}: not a readable ONNX graph", name))?;
    let s = model.symbol_table.sym("S");
    let mut inputs = Vec::new();
    for (ix, outlet) in model.input_outlets()?.to_vec().into_iter().enumerate() {
        let input_name = model.node(outlet.node).name.clone();
        let shape = input_shapes
            .iter()
            .find(|(n, _)| *n == input_name)
            .map(|(_, shape)| *shape)
            .ok_or_else(|| anyhow!("{}: unexpected input {}", name, input_name))?;
        // -1 marks the time axis.
        let dims: TVec<TDim> = shape.iter().map(|&d| if d < 0 { s.to_dim() } else { (d as usize).to_dim() }).collect();
        model.set_input_fact(ix, InferenceFact::dt_shape(f32::datum_type(), dims))?;
        inputs.push(input_name);
    }
    ensure!(inputs.len() == input_shapes.len(), "{}: expected {} inputs, found {}", name, input_shapes.len(), inputs.len());
    let outputs = model
        .output_outlets()?
        .iter()
        .map(|&o| model.outlet_label(o).map(str::to_string).unwrap_or_default())
        .collect::<Vec<_>>();
    model.analyse(true).with_context(|| format!("{}: shape analysis", name))?;
    let mut typed = model.into_typed().with_context(|| format!("{}: typing", name))?;
    typed.declutter().with_context(|| format!("{}: simplification", name))?;
    let pulsed = PulsedModel::new(&typed, s, &1.to_dim()).with_context(|| format!("{}: streaming form", name))?;
    // Every output must belong to the frame just fed: a delayed output would need re-alignment.
    for (ix, outlet) in pulsed.output_outlets()?.iter().enumerate() {
        let fact = pulsed.outlet_fact(*outlet)?;
        let delay = fact.stream.as_ref().map(|s| s.delay).unwrap_or(0);
        ensure!(delay == 0, "{}: output {} is delayed by {} frames", name, outputs[ix], delay);
    }
    let optimized = pulsed.into_typed()?.into_optimized().with_context(|| format!("{}: optimisation", name))?;
    let plan = Arc::new(optimized.into_runnable()?);
    Ok(Graph { plan, inputs, outputs })
}

/// The loaded model, shared read-only by its instances.
pub struct Template {
    cfg: ModelConfig,
    params: ViParams,
    erb: Vec<usize>,
    alpha: f32,
    window: Vec<f32>,
    wnorm: f32,
    forward: Arc<dyn RealToComplex<f32>>,
    inverse: Arc<dyn ComplexToReal<f32>>,
    enc: Graph,
    erb_dec: Graph,
    df_dec: Graph,
    // Output positions, looked up once.
    enc_out: [usize; 7], // e0, e1, e2, e3, emb, c0, lsnr
    enc_in: [usize; 2],  // feat_erb, feat_spec
    erb_dec_in: [usize; 5], // emb, e3, e2, e1, e0
    erb_dec_m: usize,
    df_dec_in: [usize; 2], // emb, c0
    df_dec_coefs: usize,
}

/// Marks a tar whose bytes are regrouped into four planes (cmake/pack_vi_model.py): every first
/// byte of each 4-byte group, then every second, third and fourth, then the bytes left over.
const PLANES_MAGIC: &[u8] = b"ivra-vi-planes4\n";

/// The tar that `planes` (the bytes after the magic line) was made from.
fn join_planes(planes: &[u8]) -> Vec<u8> {
    let q = planes.len() / 4;
    let mut tar = vec![0u8; planes.len()];
    for (i, plane) in planes[..4 * q].chunks_exact(q.max(1)).enumerate() {
        for (group, &byte) in tar.chunks_exact_mut(4).zip(plane) {
            group[i] = byte;
        }
    }
    tar[4 * q..].copy_from_slice(&planes[4 * q..]);
    tar
}

fn read_archive(bytes: &[u8]) -> Result<(String, Vec<u8>, Vec<u8>, Vec<u8>)> {
    // Decompress the whole stream first: only reading to its end checks the gzip checksum, and
    // the tar reader stops before that.
    let mut tarball = Vec::new();
    flate2::read::GzDecoder::new(bytes)
        .read_to_end(&mut tarball)
        .context("model archive is not an intact gzip stream")?;
    if let Some(planes) = tarball.strip_prefix(PLANES_MAGIC) {
        tarball = join_planes(planes);
    }
    let mut archive = tar::Archive::new(&tarball[..]);
    let (mut config, mut enc, mut erb_dec, mut df_dec) = (None, None, None, None);
    for entry in archive.entries().context("model archive is not a gzip-compressed tar")? {
        let mut entry = entry.context("model archive is damaged")?;
        let path = entry.path()?.to_string_lossy().into_owned();
        let slot = if path.ends_with("erb_dec.onnx") {
            &mut erb_dec
        } else if path.ends_with("df_dec.onnx") {
            &mut df_dec
        } else if path.ends_with("enc.onnx") {
            &mut enc
        } else if path.ends_with("config.ini") {
            &mut config
        } else {
            continue;
        };
        let mut data = Vec::new();
        entry.read_to_end(&mut data).with_context(|| format!("model archive: reading {}", path))?;
        *slot = Some(data);
    }
    let config = config.ok_or_else(|| anyhow!("model archive has no config.ini"))?;
    let config = String::from_utf8(config).context("config.ini is not UTF-8")?;
    Ok((
        config,
        enc.ok_or_else(|| anyhow!("model archive has no enc.onnx"))?,
        erb_dec.ok_or_else(|| anyhow!("model archive has no erb_dec.onnx"))?,
        df_dec.ok_or_else(|| anyhow!("model archive has no df_dec.onnx"))?,
    ))
}

impl Template {
    pub fn load(archive: &[u8], params: ViParams) -> Result<Template> {
        ensure!(params.post_filter == 0, "the post filter is not supported");
        for v in [params.atten_lim_db, params.min_db_thresh, params.max_db_erb_thresh, params.max_db_df_thresh] {
            ensure!(v.is_finite(), "runtime parameters must be finite");
        }
        let (config, enc, erb_dec, df_dec) = read_archive(archive)?;
        let cfg = parse_config(&config)?;
        let (e, d) = (cfg.nb_erb as i64, cfg.nb_df as i64);
        let enc = load_graph("enc", &enc, &[("feat_erb", &[1, 1, -1, e]), ("feat_spec", &[1, 2, -1, d])])?;
        let erb_dec = load_graph(
            "erb_dec",
            &erb_dec,
            &[
                ("emb", &[1, -1, 512]),
                ("e3", &[1, 64, -1, e / 4]),
                ("e2", &[1, 64, -1, e / 4]),
                ("e1", &[1, 64, -1, e / 2]),
                ("e0", &[1, 64, -1, e]),
            ],
        )?;
        let df_dec = load_graph("df_dec", &df_dec, &[("emb", &[1, -1, 512]), ("c0", &[1, 64, -1, d])])?;
        let enc_out = [
            enc.output("e0")?,
            enc.output("e1")?,
            enc.output("e2")?,
            enc.output("e3")?,
            enc.output("emb")?,
            enc.output("c0")?,
            enc.output("lsnr")?,
        ];
        let enc_in = [enc.input("feat_erb")?, enc.input("feat_spec")?];
        let erb_dec_in =
            [erb_dec.input("emb")?, erb_dec.input("e3")?, erb_dec.input("e2")?, erb_dec.input("e1")?, erb_dec.input("e0")?];
        let erb_dec_m = erb_dec.output("m")?;
        let df_dec_in = [df_dec.input("emb")?, df_dec.input("c0")?];
        let df_dec_coefs = df_dec.output("coefs")?;

        let erb = erb_widths(cfg.sr, cfg.fft_size, cfg.nb_erb, cfg.min_nb_erb_freqs)?;
        let alpha = norm_alpha(cfg.hop_size, cfg.sr, cfg.norm_tau);
        // Vorbis window over the whole analysis frame.
        let half = (cfg.fft_size / 2) as f64;
        let window = (0..cfg.fft_size)
            .map(|i| {
                let s = (0.5 * std::f64::consts::PI * (i as f64 + 0.5) / half).sin();
                (0.5 * std::f64::consts::PI * s * s).sin() as f32
            })
            .collect();
        let wnorm = (2.0 * cfg.hop_size as f64 / (cfg.fft_size as f64 * cfg.fft_size as f64)) as f32;
        let mut planner = RealFftPlanner::<f32>::new();
        let forward = planner.plan_fft_forward(cfg.fft_size);
        let inverse = planner.plan_fft_inverse(cfg.fft_size);
        Ok(Template {
            cfg,
            params,
            erb,
            alpha,
            window,
            wnorm,
            forward,
            inverse,
            enc,
            erb_dec,
            df_dec,
            enc_out,
            enc_in,
            erb_dec_in,
            erb_dec_m,
            df_dec_in,
            df_dec_coefs,
        })
    }

    pub fn hop_size(&self) -> usize {
        self.cfg.hop_size
    }
}

/// The attenuation limit as the share of the noisy signal mixed back in: None for no limit,
/// Some(1.0) for no noise reduction at all.
fn limit_factor(db: f32) -> Option<f32> {
    let db = db.abs();
    if db.is_nan() || db >= 100.0 {
        None
    } else if db < 0.01 {
        Some(1.0)
    } else {
        Some(10f32.powf(-db / 20.0))
    }
}

/// One audio stream's state: the graph states (recurrent and convolution history) and the DSP
/// buffers. Used by one thread at a time.
pub struct Instance {
    tmpl: Arc<Template>,
    enc: State,
    erb_dec: State,
    df_dec: State,
    lim: Option<f32>,
    analysis: Vec<f32>,  // the previous input hop
    synthesis: Vec<f32>, // overlap tail of the previous output frame
    mean: Vec<f32>,      // running mean of the ERB band levels (dB)
    unit: Vec<f32>,      // running mean magnitude of the deep-filter bins
    // Spectra, oldest first: `ys` are the ones the gains are applied to (df_order + 2 of them),
    // `xs` the unchanged noisy ones the deep filter reads (max(df_order, look-ahead)).
    ys: Vec<Vec<Complex32>>,
    xs: Vec<Vec<Complex32>>,
    quiet: usize, // consecutive frames that were near silent or left unprocessed
    // Scratch, kept to avoid allocating per frame.
    frame: Vec<f32>,
    spectrum: Vec<Complex32>,
    enh: Vec<Complex32>,
    scratch_fwd: Vec<Complex32>,
    scratch_inv: Vec<Complex32>,
}

impl Instance {
    pub fn new(tmpl: Arc<Template>) -> Result<Instance> {
        let nf = tmpl.cfg.fft_size / 2 + 1;
        let look = tmpl.cfg.conv_lookahead.max(tmpl.cfg.df_lookahead);
        let mut inst = Instance {
            enc: SimpleState::new(tmpl.enc.plan.clone())?,
            erb_dec: SimpleState::new(tmpl.erb_dec.plan.clone())?,
            df_dec: SimpleState::new(tmpl.df_dec.plan.clone())?,
            lim: limit_factor(tmpl.params.atten_lim_db),
            analysis: vec![0.0; tmpl.cfg.fft_size - tmpl.cfg.hop_size],
            synthesis: vec![0.0; tmpl.cfg.fft_size - tmpl.cfg.hop_size],
            mean: Vec::new(),
            unit: Vec::new(),
            ys: vec![vec![Complex32::default(); nf]; tmpl.cfg.df_order + 2],
            xs: vec![vec![Complex32::default(); nf]; tmpl.cfg.df_order.max(look)],
            quiet: 0,
            frame: vec![0.0; tmpl.cfg.fft_size],
            spectrum: vec![Complex32::default(); nf],
            enh: vec![Complex32::default(); nf],
            scratch_fwd: tmpl.forward.make_scratch_vec(),
            scratch_inv: tmpl.inverse.make_scratch_vec(),
            tmpl,
        };
        inst.reset_dsp();
        Ok(inst)
    }

    fn reset_dsp(&mut self) {
        let c = &self.tmpl.cfg;
        let linspace = |a: f32, b: f32, n: usize| -> Vec<f32> {
            (0..n).map(|i| if n == 1 { a } else { a + (b - a) * i as f32 / (n - 1) as f32 }).collect()
        };
        self.mean = linspace(-60.0, -90.0, c.nb_erb);
        self.unit = linspace(0.001, 0.0001, c.nb_df);
        self.analysis.iter_mut().for_each(|v| *v = 0.0);
        self.synthesis.iter_mut().for_each(|v| *v = 0.0);
        for s in self.ys.iter_mut().chain(self.xs.iter_mut()) {
            s.iter_mut().for_each(|v| *v = Complex32::default());
        }
        self.quiet = 0;
    }

    /// Fresh states, as if newly made from the template; keeps the attenuation limit.
    pub fn reset(&mut self) -> Result<()> {
        self.enc = SimpleState::new(self.tmpl.enc.plan.clone())?;
        self.erb_dec = SimpleState::new(self.tmpl.erb_dec.plan.clone())?;
        self.df_dec = SimpleState::new(self.tmpl.df_dec.plan.clone())?;
        self.reset_dsp();
        Ok(())
    }

    pub fn set_atten_lim(&mut self, db: f32) {
        self.lim = limit_factor(db);
    }

    /// One hop of input in, one hop of output out (delayed by the analysis window and the
    /// model's look-ahead).
    pub fn process(&mut self, input: &[f32], output: &mut [f32]) -> Result<()> {
        let t = Arc::clone(&self.tmpl);
        let c = &t.cfg;
        let hop = c.hop_size;
        ensure!(input.len() == hop && output.len() == hop, "frame must hold {} samples", hop);

        // Near-silent input for long: output silence without touching the states.
        let ms = input.iter().map(|v| v * v).sum::<f32>() / hop as f32;
        self.quiet = if ms < 1e-7 { self.quiet + 1 } else { 0 };
        if self.quiet > 5 {
            output.iter_mut().for_each(|v| *v = 0.0);
            return Ok(());
        }

        // Analysis: window over the previous and the current hop, scaled forward FFT.
        let (prev, cur) = self.frame.split_at_mut(hop);
        prev.copy_from_slice(&self.analysis);
        cur.copy_from_slice(input);
        self.analysis.copy_from_slice(input);
        for (v, w) in self.frame.iter_mut().zip(&t.window) {
            *v *= w;
        }
        t.forward
            .process_with_scratch(&mut self.frame, &mut self.spectrum, &mut self.scratch_fwd)
            .map_err(|e| anyhow!("forward FFT: {}", e))?;
        for v in self.spectrum.iter_mut() {
            *v *= t.wnorm;
        }
        self.ys.rotate_left(1);
        self.ys.last_mut().unwrap().copy_from_slice(&self.spectrum);
        self.xs.rotate_left(1);
        self.xs.last_mut().unwrap().copy_from_slice(&self.spectrum);

        if self.lim == Some(1.0) {
            output.copy_from_slice(input);
            return Ok(());
        }

        // Features: ERB band levels against their running mean, and the first bins normalised by
        // their running magnitude.
        let a = t.alpha;
        let mut feat_erb = Vec::with_capacity(c.nb_erb);
        let mut bin = 0;
        for (b, &w) in t.erb.iter().enumerate() {
            let power: f32 = self.spectrum[bin..bin + w].iter().map(|v| v.norm_sqr()).sum();
            bin += w;
            let level = 10.0 * (power / w as f32 + 1e-10).log10();
            self.mean[b] = level * (1.0 - a) + self.mean[b] * a;
            feat_erb.push((level - self.mean[b]) / 40.0);
        }
        let mut feat_spec = vec![0f32; 2 * c.nb_df];
        for k in 0..c.nb_df {
            let v = self.spectrum[k];
            self.unit[k] = v.norm() * (1.0 - a) + self.unit[k] * a;
            let n = v / self.unit[k].sqrt();
            feat_spec[k] = n.re;
            feat_spec[c.nb_df + k] = n.im;
        }

        // Encoder.
        let mut enc_in: TVec<TValue> = tvec![TValue::from(Tensor::default()); 2];
        enc_in[t.enc_in[0]] = Tensor::from_shape(&[1, 1, 1, c.nb_erb], &feat_erb)?.into();
        enc_in[t.enc_in[1]] = Tensor::from_shape(&[1, 2, 1, c.nb_df], &feat_spec)?.into();
        let enc = self.enc.run(enc_in).context("encoder")?;
        let lsnr = *enc[t.enc_out[6]].as_slice::<f32>()?.first().ok_or_else(|| anyhow!("encoder gave no lsnr"))?;

        // Stage choice by the local SNR estimate.
        let p = &t.params;
        let (gains, zeros, deep_filter) = if lsnr < p.min_db_thresh {
            (false, true, false)
        } else if lsnr > p.max_db_erb_thresh {
            (false, false, false)
        } else if lsnr > p.max_db_df_thresh {
            (true, false, false)
        } else {
            (true, false, true)
        };

        // ERB gains on the spectrum `conv_lookahead` frames back (the model looks ahead).
        let target = c.df_order - 1;
        if gains || zeros {
            let y = &mut self.ys[target];
            if gains {
                let mut inputs: TVec<TValue> = tvec![TValue::from(Tensor::default()); 5];
                for (slot, &out) in t.erb_dec_in.iter().zip(&[t.enc_out[4], t.enc_out[3], t.enc_out[2], t.enc_out[1], t.enc_out[0]]) {
                    inputs[*slot] = enc[out].clone();
                }
                let dec = self.erb_dec.run(inputs).context("ERB decoder")?;
                let m = dec[t.erb_dec_m].as_slice::<f32>()?;
                ensure!(m.len() == c.nb_erb, "ERB decoder gave {} gains", m.len());
                let mut bin = 0;
                for (&g, &w) in m.iter().zip(&t.erb) {
                    y[bin..bin + w].iter_mut().for_each(|v| *v *= g);
                    bin += w;
                }
            } else {
                y.iter_mut().for_each(|v| *v = Complex32::default());
            }
            self.quiet = 0;
        } else {
            self.quiet += 1;
        }
        self.enh.copy_from_slice(&self.ys[target]);

        // Deep filter over the noisy spectra of the last df_order frames.
        if deep_filter {
            let mut inputs: TVec<TValue> = tvec![TValue::from(Tensor::default()); 2];
            inputs[t.df_dec_in[0]] = enc[t.enc_out[4]].clone();
            inputs[t.df_dec_in[1]] = enc[t.enc_out[5]].clone();
            let dec = self.df_dec.run(inputs).context("deep filter decoder")?;
            let coefs = dec[t.df_dec_coefs].as_slice::<f32>()?;
            ensure!(coefs.len() == c.nb_df * c.df_order * 2, "deep filter decoder gave {} coefficients", coefs.len());
            for k in 0..c.nb_df {
                let mut acc = Complex32::default();
                for (o, x) in self.xs[..c.df_order].iter().enumerate() {
                    let i = (k * c.df_order + o) * 2;
                    acc += x[k] * Complex32::new(coefs[i], coefs[i + 1]);
                }
                self.enh[k] = acc;
            }
        }

        // Attenuation limit: mix the noisy spectrum of the same frame back in.
        if let Some(l) = self.lim {
            let look = c.conv_lookahead.max(c.df_lookahead);
            let noisy = &self.xs[c.df_order.max(look) - look - 1];
            for (e, n) in self.enh.iter_mut().zip(noisy) {
                *e = *e * (1.0 - l) + n * l;
            }
        }

        // Synthesis: unscaled inverse FFT, window, overlap-add.
        let nf = self.enh.len();
        self.enh[0].im = 0.0;
        self.enh[nf - 1].im = 0.0;
        t.inverse
            .process_with_scratch(&mut self.enh, &mut self.frame, &mut self.scratch_inv)
            .map_err(|e| anyhow!("inverse FFT: {}", e))?;
        for (v, w) in self.frame.iter_mut().zip(&t.window) {
            *v *= w;
        }
        for i in 0..hop {
            output[i] = self.frame[i] + self.synthesis[i];
        }
        self.synthesis.copy_from_slice(&self.frame[hop..]);
        Ok(())
    }
}

// ---- C ABI ----

fn set_error(err: *mut *mut c_char, text: String) {
    if err.is_null() {
        return;
    }
    let text = CString::new(text.replace('\0', " ")).unwrap_or_default();
    unsafe { *err = text.into_raw() };
}

fn describe(e: anyhow::Error) -> String {
    // "outer: inner: innermost", like anyhow's alternate form.
    format!("{:#}", e)
}

fn panic_text(p: Box<dyn std::any::Any + Send>) -> String {
    let what = p
        .downcast_ref::<&str>()
        .map(|s| s.to_string())
        .or_else(|| p.downcast_ref::<String>().cloned())
        .unwrap_or_else(|| "unknown cause".into());
    format!("internal error: {}", what)
}

/// Runs `f`, turning an error or a panic into a text in `*err` and `fallback`.
fn guarded<T>(err: *mut *mut c_char, fallback: T, f: impl FnOnce() -> Result<T>) -> T {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(v)) => v,
        Ok(Err(e)) => {
            set_error(err, describe(e));
            fallback
        }
        Err(p) => {
            set_error(err, panic_text(p));
            fallback
        }
    }
}

/// Loads the model from the bytes of its archive (gzip-compressed tar, the tar as published or in
/// planes behind `PLANES_MAGIC`). Returns null and sets
/// `*err` on failure.
#[no_mangle]
pub extern "C" fn vi_template_load(
    bytes: *const u8,
    len: usize,
    params: *const ViParams,
    err: *mut *mut c_char,
) -> *const Template {
    guarded(err, std::ptr::null(), || {
        ensure!(!bytes.is_null() || len == 0, "no archive");
        ensure!(!params.is_null(), "no runtime parameters");
        let data = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(bytes, len) } };
        let params = unsafe { *params };
        Ok(Arc::into_raw(Arc::new(Template::load(data, params)?)))
    })
}

/// Samples per frame that the model takes and gives.
#[no_mangle]
pub extern "C" fn vi_template_hop_size(tmpl: *const Template) -> usize {
    if tmpl.is_null() {
        return 0;
    }
    unsafe { (*tmpl).hop_size() }
}

/// Drops the caller's reference; instances keep the template alive.
#[no_mangle]
pub extern "C" fn vi_template_free(tmpl: *const Template) {
    if !tmpl.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| drop(unsafe { Arc::from_raw(tmpl) })));
    }
}

/// A new instance sharing the template's plans, with the template's initial attenuation limit.
#[no_mangle]
pub extern "C" fn vi_instance_new(tmpl: *const Template, err: *mut *mut c_char) -> *mut Instance {
    guarded(err, std::ptr::null_mut(), || {
        ensure!(!tmpl.is_null(), "no template");
        let shared = unsafe {
            Arc::increment_strong_count(tmpl);
            Arc::from_raw(tmpl)
        };
        Ok(Box::into_raw(Box::new(Instance::new(shared)?)))
    })
}

/// Processes one frame of `len` (= hop size) samples. Returns 0, or -1 with `*err` set.
#[no_mangle]
pub extern "C" fn vi_instance_process(
    inst: *mut Instance,
    input: *const f32,
    output: *mut f32,
    len: usize,
    err: *mut *mut c_char,
) -> c_int {
    guarded(err, -1, || {
        ensure!(!inst.is_null() && !input.is_null() && !output.is_null(), "null argument");
        let inst = unsafe { &mut *inst };
        let input = unsafe { std::slice::from_raw_parts(input, len) };
        let output = unsafe { std::slice::from_raw_parts_mut(output, len) };
        if input.iter().any(|v| !v.is_finite()) {
            bail!("input holds a value that is not finite");
        }
        inst.process(input, output)?;
        Ok(0)
    })
}

/// Sets the attenuation limit in dB (magnitude counts; >= 100: none, < 0.01: no reduction).
#[no_mangle]
pub extern "C" fn vi_instance_set_atten_lim(inst: *mut Instance, db: f32) {
    if !inst.is_null() {
        unsafe { (*inst).set_atten_lim(db) };
    }
}

/// Returns the instance to its freshly made state. Returns 0, or -1 with `*err` set.
#[no_mangle]
pub extern "C" fn vi_instance_reset(inst: *mut Instance, err: *mut *mut c_char) -> c_int {
    guarded(err, -1, || {
        ensure!(!inst.is_null(), "null instance");
        unsafe { (*inst).reset()? };
        Ok(0)
    })
}

#[no_mangle]
pub extern "C" fn vi_instance_free(inst: *mut Instance) {
    if !inst.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| drop(unsafe { Box::from_raw(inst) })));
    }
}

#[no_mangle]
pub extern "C" fn vi_string_free(s: *mut c_char) {
    if !s.is_null() {
        drop(unsafe { CString::from_raw(s) });
    }
}
