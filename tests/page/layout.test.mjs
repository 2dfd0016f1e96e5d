// The page as loaded: structure, texts, initial state and the style rules that could
// silently break (sizes, hidden views, colours of the states).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, SETTINGS_FIELDS } from './harness.mjs';

const NBSP = '\u00a0';

// Collapses source white space (not the no-break spaces, which are content).
const squash = (s) => s.replace(/[ \t\r\n]+/g, ' ').trim();

const HELP_ITEMS = [
  {
    text:
      'Créez un utilisateur dédié, par exemple webservices, avec le mot de passe de votre choix ' +
      `(Gestion${NBSP}→ Contrôle d'accès${NBSP}→ Utilisateurs), puis reportez ces identifiants ` +
      "dans les réglages de l'application.",
    code: ['webservices'],
    em: [`Gestion${NBSP}→ Contrôle d'accès${NBSP}→ Utilisateurs`],
  },
  {
    text: `Attribuez-lui un rôle limité aux droits minimums${NBSP}:`,
    bullets: [
      `utiliser les services web GraphQL (can_use_graphql_services)${NBSP};`,
      `rechercher, créer et éditer les objets (ca_objects, dont can_search_ca_objects)${NBSP};`,
      `créer et éditer les représentations (ca_object_representations)${NBSP};`,
      `déposer des médias sur le serveur (can_upload_media)${NBSP};`,
      "se connecter à l'interface d'administration \u2014 le dépôt du fichier passe par une session web.",
    ],
    code: [
      'can_use_graphql_services',
      'ca_objects',
      'can_search_ca_objects',
      'ca_object_representations',
      'can_upload_media',
    ],
    em: [],
  },
  {
    text: `Dans app.conf de l'instance, activez le dépôt de médias${NBSP}:`,
    code: ['app.conf', 'media_uploader_enabled = 1'],
    block: 'media_uploader_enabled = 1',
    em: [],
  },
];

describe('page structure and initial state', () => {
  const env = pageSuite({ before, after });
  let put;
  before(async () => {
    put = await env.open();
  });
  after(async () => put.close());

  it('is a French page titled "CA Vantra" with its module script last in the body', async () => {
    const doc = await put.page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      stylesheet: document.querySelector('head link[rel=stylesheet]').getAttribute('href'),
      last: document.body.lastElementChild.outerHTML,
    }));
    assert.deepEqual(doc, {
      lang: 'fr',
      title: 'CA Vantra',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      stylesheet: 'styles.css',
      last: '<script type="module" src="js/main.js"></script>',
    });
    assert.deepEqual(put.pageErrors, []);
  });

  it('has a draggable header whose four icon buttons are excluded from the drag region', async () => {
    const header = await put.page.evaluate(() => {
      const h = document.querySelector('header');
      return {
        drag: h.hasAttribute('data-drag-region'),
        buttons: [...h.children].map((b) => ({
          id: b.id,
          classes: b.className,
          title: b.title,
          label: b.getAttribute('aria-label'),
          noDrag: b.hasAttribute('data-no-drag'),
          appRegion: getComputedStyle(b).getPropertyValue('-webkit-app-region') || 'no-drag',
          svgHidden: b.querySelector('svg')?.getAttribute('aria-hidden') ?? null,
          viewBox: b.querySelector('svg')?.getAttribute('viewBox') ?? null,
        })),
        logo: (() => {
          const img = document.getElementById('logo');
          return {
            src: img.getAttribute('src'),
            alt: img.alt,
            height: img.getBoundingClientRect().height,
          };
        })(),
      };
    });
    assert.equal(header.drag, true);
    assert.deepEqual(header.buttons, [
      {
        id: 'history-btn',
        classes: 'icon-btn',
        title: 'Historique des envois',
        label: 'Historique des envois',
        noDrag: true,
        appRegion: 'no-drag',
        svgHidden: 'true',
        viewBox: '0 0 24 24',
      },
      {
        id: 'help-btn',
        classes: 'icon-btn',
        title: 'Aide',
        label: 'Aide',
        noDrag: true,
        appRegion: 'no-drag',
        svgHidden: 'true',
        viewBox: '0 0 24 24',
      },
      {
        id: 'settings-btn',
        classes: 'icon-btn',
        title: 'Réglages',
        label: 'Réglages',
        noDrag: true,
        appRegion: 'no-drag',
        svgHidden: 'true',
        viewBox: '0 0 24 24',
      },
      {
        id: 'site-btn',
        classes: 'icon-btn logo-btn',
        title: 'corvane.com',
        label: 'Site corvane',
        noDrag: true,
        appRegion: 'no-drag',
        svgHidden: null,
        viewBox: null,
      },
    ]);
    assert.deepEqual(header.logo, { src: 'logo_corvane.svg', alt: 'corvane', height: 22 });
  });

  it('starts on the main view with everything else hidden, empty and disabled', async () => {
    const start = await put.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        hidden: [
          'main-view',
          'settings-view',
          'help-view',
          'history-view',
          'cfg-import-row',
          'dropzone-file',
          'setup-note',
          'watch-bar',
        ].map((id) => $(id).hidden),
        status: $('status').textContent,
        cfgStatus: $('cfg-status').textContent,
        statusRole: [$('status').getAttribute('role'), $('cfg-status').getAttribute('role')],
        uploadDisabled: $('upload-btn').disabled,
        uploadLabel: $('upload-btn').textContent,
        zone: $('dropzone').className,
        hint: [...$('dropzone-text').children].map((e) => [
          e.textContent,
          getComputedStyle(e).display,
        ]),
        pdfAlt: $('dropzone-pdf-icon').alt,
        pdfSrc: $('dropzone-pdf-icon').getAttribute('src'),
        iconHidden: $('dropzone-icon').getAttribute('aria-hidden'),
        idno: [
          $('idno').placeholder,
          $('idno').getAttribute('aria-label'),
          $('idno').spellcheck,
          $('idno').autocomplete,
          $('idno').type,
        ],
        selects: [$('cfg-object-type').options.length, $('cfg-rep-type').options.length],
        tags: ['main-view', 'settings-view', 'help-view', 'history-view'].map(
          (id) => $(id).tagName,
        ),
      };
    });
    assert.deepEqual(start, {
      hidden: [false, true, true, true, true, true, true, true],
      status: '',
      cfgStatus: '',
      statusRole: ['status', 'status'],
      uploadDisabled: true,
      uploadLabel: 'Envoyer',
      zone: '',
      hint: [
        ['Déposez des images ou un dossier', 'block'],
        [`JPEG, PNG, TIFF ou PDF, 5${NBSP}Mo max`, 'block'],
        [
          `Numéro lu avant le premier espace${NBSP}: «${NBSP}2024.17.3 recto.jpg${NBSP}» → 2024.17.3`,
          'block',
        ],
      ],
      pdfAlt: 'Fichier PDF',
      pdfSrc: 'pdf_icon.svg',
      iconHidden: 'true',
      idno: ["Numéro d'inventaire", "Numéro d'inventaire", false, 'off', 'text'],
      selects: [0, 0],
      tags: ['MAIN', 'SECTION', 'SECTION', 'SECTION'],
    });
  });

  it('labels every settings field and action as written', async () => {
    const form = await put.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const labelOf = (id) =>
        document.querySelector(`label[for="${id}"]`)?.textContent.replace(/\s+/g, ' ').trim();
      return {
        heading: document.querySelector('#settings-view h2').textContent,
        sections: [...document.querySelectorAll('#settings-view h3')].map((h) => h.textContent),
        labels: [
          'cfg-url',
          'cfg-login',
          'cfg-password',
          'cfg-object-type',
          'cfg-rep-type',
          'cfg-import-path',
          'cfg-idno-rule',
          'cfg-idno-pattern',
          'cfg-idno-sample',
          'cfg-max-size',
          'cfg-watch-folder',
          'cfg-watch-sort',
        ].map(labelOf),
        rules: [...$('cfg-idno-rule').options].map((o) => [o.value, o.textContent]),
        hint: document.querySelector('#cfg-import-row .hint').textContent,
        types: [
          'cfg-url',
          'cfg-login',
          'cfg-password',
          'cfg-import-path',
          'cfg-max-size',
          'cfg-watch-folder',
          'cfg-watch-sort',
        ].map((id) => $(id).type),
        size: $('cfg-max-size').inputMode,
        urlPlaceholder: $('cfg-url').placeholder,
        importPlaceholder: $('cfg-import-path').placeholder,
        noSpell: [
          'cfg-url',
          'cfg-login',
          'cfg-import-path',
          'cfg-idno-pattern',
          'cfg-watch-folder',
        ].map((id) => [$(id).spellcheck, $(id).autocomplete]),
        actions: [...document.querySelectorAll('.settings-actions > button')].map((b) => [
          b.id,
          b.className,
          b.textContent,
        ]),
        log: $('cfg-log').textContent,
        // Each setting's row by the key of the setting it holds.
        order: [...$('settings-view').children].map((e) =>
          e.classList.contains('setting-row')
            ? `row:${e.dataset.setting || e.querySelector('[data-setting]').dataset.setting}`
            : e.id || e.tagName,
        ),
        settings: [...document.querySelectorAll('[data-setting]')].map((e) => [
          e.dataset.setting,
          e.closest('.setting-row') !== null,
        ]),
      };
    });
    assert.equal(form.heading, 'Réglages CollectiveAccess');
    assert.deepEqual(form.sections, ["Numéro d'inventaire", 'Fichiers', 'Dossier surveillé']);
    assert.deepEqual(form.labels, [
      "Adresse de l'instance",
      'Identifiant',
      'Mot de passe',
      "Type d'objet",
      'Type de représentation',
      'Dossier import serveur (CollectiveAccess v1.7)',
      "Règle du numéro d'inventaire",
      'Expression (le numéro entre parenthèses)',
      'Essai sur un nom de fichier',
      'Taille maximale (Mo, de 1 à 2048)',
      'Dossier (chemin complet, facultatif)',
      'Trier les fichiers envoyés / refusés dans des sous-dossiers',
    ]);
    assert.deepEqual(form.rules, [
      ['space', 'Avant le premier espace'],
      ['separators', 'Avant le premier espace, _ ou -'],
      ['custom', 'Personnalisée'],
    ]);
    assert.equal(form.hint, '(CollectiveAccess v1.7)');
    // The size is read as typed, so that a decimal comma is refused rather than dropped.
    assert.deepEqual(form.types, ['url', 'text', 'password', 'text', 'text', 'text', 'checkbox']);
    assert.equal(form.size, 'numeric');
    assert.match(form.urlPlaceholder, /^https?:\/\/[a-z0-9.-]+$/);
    assert.equal(form.importPlaceholder, '/var/www/.../import');
    assert.deepEqual(form.noSpell, Array(5).fill([false, 'off']));
    assert.deepEqual(form.actions, [
      ['cfg-test', 'secondary', 'Tester la connexion'],
      ['cfg-save', '', 'Enregistrer'],
    ]);
    assert.equal(form.log, "Ouvrir le journal de l'application (app.log)");
    assert.deepEqual(form.order, [
      'H2',
      'cfg-intro',
      'row:url',
      'row:login',
      'row:password',
      'row:object_type',
      'row:representation_type',
      'row:import_path',
      'H3',
      'row:idno_pattern',
      'row:idno_replace',
      'LABEL',
      'cfg-idno-sample',
      'cfg-idno-result',
      'H3',
      'row:max_size_mb',
      'H3',
      'row:watch_folder',
      'row:watch_sort',
      'DIV',
      'cfg-status',
      'cfg-log',
    ]);
    // One element for each setting of the table, inside its row.
    assert.deepEqual(form.settings.sort(), SETTINGS_FIELDS.map((f) => [f.key, true]).sort());
  });

  it('writes the help text exactly, with its no-break spaces, inline code and emphasis', async () => {
    const help = await put.page.evaluate(() => {
      const ol = document.querySelector('#help-view ol');
      const ownText = (li) =>
        [...li.childNodes]
          .filter(
            (n) => !(n.nodeType === 1 && (n.tagName === 'UL' || n.classList.contains('block'))),
          )
          .map((n) => n.textContent)
          .join('');
      return {
        heading: document.querySelector('#help-view h2').textContent,
        items: [...ol.children].map((li) => ({
          tag: li.tagName,
          text: ownText(li),
          bullets: [...li.querySelectorAll(':scope > ul > li')].map((b) => b.textContent),
          code: [...li.querySelectorAll('code')].map((c) => c.textContent),
          em: [...li.querySelectorAll('em')].map((e) => e.textContent),
          block: li.querySelector('code.block')?.textContent ?? null,
          blockDisplay: li.querySelector('code.block')
            ? getComputedStyle(li.querySelector('code.block')).display
            : null,
        })),
        close: [
          document.getElementById('help-close').className,
          document.getElementById('help-close').textContent,
        ],
        after: [...document.querySelectorAll('#help-view > ol ~ *')].map((e) => [
          e.id || e.tagName,
          e.textContent.replace(/[ \t\r\n]+/g, ' ').trim(),
        ]),
        listTag: ol.tagName,
      };
    });
    assert.equal(help.heading, 'Paramétrer CollectiveAccess');
    assert.equal(help.listTag, 'OL');
    assert.equal(help.items.length, 3);
    help.items.forEach((item, i) => {
      const want = HELP_ITEMS[i];
      assert.equal(squash(item.text), want.text, `item ${i + 1}`);
      assert.deepEqual(item.bullets.map(squash), want.bullets || [], `bullets of item ${i + 1}`);
      assert.deepEqual(item.code, want.code, `code of item ${i + 1}`);
      assert.deepEqual(item.em, want.em, `emphasis of item ${i + 1}`);
      assert.equal(item.block, want.block || null);
      if (want.block) assert.equal(item.blockDisplay, 'block');
    });
    assert.deepEqual(help.close, ['secondary', 'Fermer']);
    // How the number is read, with an example, and where the log is.
    assert.deepEqual(help.after, [
      ['H3', "Le numéro d'inventaire"],
      [
        'P',
        `Le numéro est lu dans le nom du fichier, selon la règle choisie dans les réglages. Par défaut, c'est tout ce qui précède le premier espace${NBSP}: «${NBSP}2024.17.3 recto.jpg${NBSP}» donne le numéro 2024.17.3. Avec la règle «${NBSP}avant le premier espace, _ ou -${NBSP}», «${NBSP}2024.17.3_recto.jpg${NBSP}» donne aussi 2024.17.3.`,
      ],
      [
        'P',
        `L'objet qui porte ce numéro reçoit le fichier${NBSP}; s'il n'existe pas encore, il est créé («${NBSP}nouvel objet${NBSP}»). Le numéro peut être corrigé dans le champ sous la zone de dépôt avant d'envoyer.`,
      ],
      ['H3', 'En cas de problème'],
      [
        'P',
        "Chaque message peut être sélectionné et copié. Le journal de l'application garde le détail de chaque envoi.",
      ],
      ['help-log', "Ouvrir le journal de l'application (app.log)"],
      ['help-status', ''],
      ['help-close', 'Fermer'],
    ]);
  });

  it('defines the colour custom properties on the root, each a colour', async () => {
    // The tests compare what elements show with these; their values are the screenshots' concern.
    const names = [
      '--bg',
      '--panel',
      '--border',
      '--text',
      '--muted',
      '--accent',
      '--accent-hover',
      '--accent-soft',
      '--focus-ring',
      '--on-accent',
      '--hover',
      '--hover-panel',
      '--error',
      '--success',
      '--warning',
      '--band',
      '--band-success',
      '--band-error',
      '--veil',
    ];
    for (const name of names) {
      assert.match(await put.colour(name), /^rgba?\(\d+, \d+, \d+(, [\d.]+)?\)$/, name);
    }
  });

  it('lays out a 44 px header over a 300 px column: drop zone 300 × 300, field and button 40 px', async () => {
    const box = await put.page.evaluate(() => {
      const r = (sel) => {
        const b = document.querySelector(sel).getBoundingClientRect();
        return { x: b.x, y: b.y, w: b.width, h: b.height };
      };
      return {
        header: r('header'),
        main: r('#main-view'),
        zone: r('#dropzone'),
        idno: r('#idno'),
        button: r('#upload-btn'),
        // Computed size: the box is still scaled by the reveal animation.
        icon: ['width', 'height'].map(
          (p) => getComputedStyle(document.getElementById('dropzone-icon'))[p],
        ),
        iconButtons: ['#help-btn', '#settings-btn'].map(r),
        body: {
          scroll: getComputedStyle(document.body).overflow,
          bg: getComputedStyle(document.body).backgroundColor,
        },
      };
    });
    assert.equal(box.header.h, 44);
    assert.deepEqual(box.main, { x: 30, y: 44, w: 300, h: 404 });
    assert.deepEqual(box.zone, { x: 30, y: 44, w: 300, h: 300 });
    assert.deepEqual(box.idno, { x: 30, y: 356, w: 300, h: 40 });
    assert.deepEqual(box.button, { x: 30, y: 408, w: 300, h: 40 });
    assert.equal(box.button.y + box.button.h, 448);
    assert.deepEqual(box.icon, ['72px', '72px']);
    for (const b of box.iconButtons) assert.deepEqual([b.w, b.h], [30, 30]);
    // Buttons packed to the right end, 12 px from the edge.
    const site = await put.page.locator('#site-btn').boundingBox();
    assert.equal(site.x + site.width, 348);
    assert.equal(box.body.scroll, 'hidden');
    assert.equal(box.body.bg, await put.colour('--bg'));
  });

  it('honours the hidden attribute of the views and of the import row', async () => {
    const result = await put.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle($(id)).display;
      const out = {
        start: ['main-view', 'settings-view', 'help-view', 'cfg-import-row'].map(shown),
      };
      $('settings-view').hidden = false;
      $('main-view').hidden = true;
      const before = $('cfg-save').getBoundingClientRect().y;
      out.rowHiddenHeight = $('cfg-import-row').getBoundingClientRect().height;
      $('cfg-import-row').hidden = false;
      out.rowShown = shown('cfg-import-row');
      out.rowShift = $('cfg-save').getBoundingClientRect().y - before;
      out.settingsDisplay = [
        shown('settings-view'),
        getComputedStyle($('settings-view')).flexDirection,
      ];
      $('cfg-import-row').hidden = true;
      $('settings-view').hidden = true;
      $('main-view').hidden = false;
      out.end = ['main-view', 'settings-view', 'help-view', 'cfg-import-row'].map(shown);
      return out;
    });
    assert.deepEqual(result.start, ['flex', 'none', 'none', 'none']);
    assert.equal(result.rowHiddenHeight, 0);
    assert.equal(result.rowShown, 'flex');
    assert.ok(
      result.rowShift > 40,
      `the shown import row pushes the actions down (${result.rowShift})`,
    );
    assert.deepEqual(result.settingsDisplay, ['flex', 'column']);
    assert.deepEqual(result.end, ['flex', 'none', 'none', 'none']);
  });

  it('keeps an empty main status line out of the layout and plays both intro animations', async () => {
    const s = await put.page.evaluate(() => {
      const veil = getComputedStyle(document.body, '::after');
      const icon = getComputedStyle(document.getElementById('dropzone-icon'));
      return {
        statusDisplay: getComputedStyle(document.getElementById('status')).display,
        veil: [
          veil.position,
          veil.zIndex,
          veil.pointerEvents,
          veil.animationName,
          veil.animationDuration,
          veil.animationFillMode,
          veil.backgroundImage,
        ],
        icon: [
          icon.animationName,
          icon.animationDuration,
          icon.animationTimingFunction,
          icon.animationFillMode,
          icon.fill,
          icon.pointerEvents,
        ],
      };
    });
    assert.equal(s.statusDisplay, 'none');
    assert.deepEqual(s.veil.slice(0, 6), ['fixed', '10', 'none', 'intro-fade', '1.5s', 'both']);
    assert.equal(
      s.veil[6],
      await put.computed('background-image', 'linear-gradient(var(--veil) 0%, var(--bg) 100%)'),
    );
    assert.deepEqual(s.icon, [
      'icon-reveal',
      '1.5s',
      'ease-out',
      'both',
      await put.colour('--muted'),
      'none',
    ]);
  });

  it('styles the states: dragover, disabled button, status kinds, band, PDF pictogram, long names', async () => {
    const s = await put.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const cs = (el) => getComputedStyle(el);
      const zone = $('dropzone');
      const out = {};
      out.idle = [
        cs(zone).borderTopStyle,
        cs(zone).borderTopColor,
        cs(zone).backgroundColor,
        cs(zone).borderRadius,
      ];
      out.transitions = [
        cs(zone).transitionProperty,
        cs(zone).transitionDuration,
        cs($('dropzone-icon')).transition,
      ];
      // The end values of the colour transitions.
      zone.style.transition = 'none';
      $('dropzone-icon').style.transition = 'none';
      zone.classList.add('dragover');
      out.dragover = [
        cs(zone).borderTopColor,
        cs(zone).backgroundColor,
        cs($('dropzone-icon')).fill,
      ];
      zone.classList.remove('dragover');
      zone.style.transition = '';
      $('dropzone-icon').style.transition = '';
      out.disabled = [cs($('upload-btn')).opacity, cs($('upload-btn')).cursor];
      const st = $('status');
      st.textContent = 'x';
      st.className = 'status-error';
      out.error = [cs(st).color, cs(st).display];
      st.className = 'status-success';
      out.success = cs(st).color;
      st.className = '';
      out.neutral = cs(st).color;
      zone.classList.add('is-pdf');
      st.className = 'status-error';
      out.band = [
        cs(st).position,
        cs(st).bottom,
        cs(st).backgroundColor,
        cs(st).color,
        cs(st).padding,
      ];
      out.pdf = [
        cs($('dropzone-pdf-icon')).display,
        $('dropzone-pdf-icon').getBoundingClientRect().height,
        cs(zone).borderTopStyle,
      ];
      out.hiddenInPdf = ['dropzone-icon', 'dropzone-text'].map((id) => cs($(id)).display);
      zone.classList.remove('is-pdf');
      out.pdfIdle = cs($('dropzone-pdf-icon')).display;
      st.className = '';
      st.textContent = '';
      const f = $('dropzone-file');
      f.textContent =
        'un-nom-de-fichier-bien-trop-long-pour-tenir-sur-une-seule-ligne-de-la-zone.jpg';
      f.hidden = false;
      out.file = [
        f.getBoundingClientRect().width,
        f.scrollWidth > f.clientWidth,
        cs(f).textOverflow,
        cs(f).whiteSpace,
        f.getBoundingClientRect().height,
      ];
      f.hidden = true;
      f.textContent = '';
      return out;
    });
    assert.deepEqual(s.idle, [
      'dashed',
      await put.colour('--border'),
      await put.colour('--panel'),
      '14px',
    ]);
    assert.deepEqual(s.transitions, [
      'border-color, background-color',
      '0.15s, 0.15s',
      'fill 0.15s',
    ]);
    assert.deepEqual(s.dragover, [
      await put.colour('--accent'),
      await put.colour('--accent-soft'),
      await put.colour('--accent'),
    ]);
    assert.deepEqual(s.disabled, ['0.45', 'default']);
    assert.deepEqual(s.error, [await put.colour('--error'), 'block']);
    assert.equal(s.success, await put.colour('--success'));
    assert.equal(s.neutral, await put.colour('--muted'));
    // An error over the PDF pictogram: the band of a failure.
    assert.deepEqual(s.band, [
      'absolute',
      '0px',
      await put.colour('--band-error'),
      await put.colour('--on-accent'),
      '9px 12px',
    ]);
    assert.equal(s.pdf[0], 'block');
    assert.ok(Math.abs(s.pdf[1] - 0.88 * 296) < 1.5, `PDF pictogram height ${s.pdf[1]}`);
    assert.equal(s.pdf[2], 'solid');
    assert.deepEqual(s.hiddenInPdf, ['none', 'none']);
    assert.equal(s.pdfIdle, 'none');
    assert.equal(s.file[0], 260);
    assert.deepEqual(s.file.slice(1, 4), [true, 'ellipsis', 'nowrap']);
    assert.ok(s.file[4] < 20, 'one line');
  });

  it('tints an icon button under the pointer, never with the accent', async () => {
    await put.page.mouse.move(5, 300);
    await put.page.hover('#settings-btn');
    const hovered = await put.page
      .locator('#settings-btn')
      .evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    assert.deepEqual(hovered, [await put.colour('--hover'), await put.colour('--text')]);
    await put.page.mouse.move(5, 300);
    const idle = await put.page
      .locator('#settings-btn')
      .evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    assert.deepEqual(idle, [
      await put.computed('background-color', 'transparent'),
      await put.colour('--muted'),
    ]);
  });

  it('marks keyboard focus on icon buttons and focus on fields, not mouse focus', async () => {
    const page = put.page;
    const focusLook = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return {
          id: el.id,
          outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`,
          offset: s.outlineOffset,
          shadow: s.boxShadow,
          border: s.borderTopColor,
        };
      });
    await page.click('#settings-btn', { position: { x: 3, y: 3 } });
    await page.click('#settings-btn', { position: { x: 3, y: 3 } }); // back to the main view
    assert.deepEqual(await put.shownView(), ['main-view']);
    const mouse = await focusLook();
    assert.equal(mouse.id, 'settings-btn');
    assert.match(mouse.outline, /^none /);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Tab');
    const keyboard = await focusLook();
    assert.ok(['help-btn', 'settings-btn', 'site-btn'].includes(keyboard.id), keyboard.id);
    assert.equal(keyboard.outline, `solid 2px ${await put.colour('--accent')}`);
    assert.equal(keyboard.offset, '1px');
    await page.focus('#idno');
    const field = await focusLook();
    assert.equal(field.shadow, await put.computed('box-shadow', '0 0 0 3px var(--focus-ring)'));
    assert.equal(field.border, await put.colour('--accent'));
    assert.match(field.outline, /^none /);
    await page.evaluate(() => document.activeElement.blur());
    await put.settle();
    assert.deepEqual(await put.calls('get_settings'), [{ name: 'get_settings', args: {} }]);
  });

  it('colours buttons under the pointer: primary, secondary', async () => {
    const page = put.page;
    const colour = (sel) => page.locator(sel).evaluate((b) => getComputedStyle(b).backgroundColor);
    await page.evaluate(() => {
      document.getElementById('main-view').hidden = true;
      document.getElementById('help-view').hidden = false;
      document.getElementById('help-view').scrollTo(0, 1e6);
    });
    assert.equal(await colour('#help-close'), await put.colour('--panel'));
    await page.hover('#help-close');
    assert.equal(await colour('#help-close'), await put.colour('--hover-panel'));
    await page.evaluate(() => {
      document.getElementById('help-view').hidden = true;
      document.getElementById('main-view').hidden = false;
      const b = document.getElementById('upload-btn');
      b.disabled = false;
    });
    await page.mouse.move(5, 300);
    assert.equal(await colour('#upload-btn'), await put.colour('--accent'));
    await page.hover('#upload-btn');
    assert.equal(await colour('#upload-btn'), await put.colour('--accent-hover'));
    await page.evaluate(() => {
      document.getElementById('upload-btn').disabled = true;
    });
    assert.equal(
      await colour('#upload-btn'),
      await put.colour('--accent'),
      'no hover colour when disabled',
    );
    await page.mouse.move(5, 300);
  });

  it('scrolls a view taller than the window under a header that stays in place', async () => {
    const s = await put.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const out = {};
      for (const id of ['settings-view', 'help-view']) {
        $('main-view').hidden = true;
        $(id).hidden = false;
        if (id === 'settings-view') $('cfg-import-row').hidden = false;
        const v = $(id);
        v.scrollTo(0, 1e6);
        out[id] = {
          top: v.getBoundingClientRect().top,
          height: v.clientHeight,
          scrolls: v.scrollHeight > v.clientHeight && v.scrollTop > 0,
          overflow: getComputedStyle(v).overflowY,
          header: document.querySelector('header').getBoundingClientRect().top,
          page: document.scrollingElement.scrollTop,
        };
        v.scrollTo(0, 0);
        v.hidden = true;
        $('cfg-import-row').hidden = true;
        $('main-view').hidden = false;
      }
      return out;
    });
    for (const id of ['settings-view', 'help-view']) {
      assert.deepEqual(
        s[id],
        { top: 44, height: 428, scrolls: true, overflow: 'auto', header: 0, page: 0 },
        id,
      );
    }
  });

  it('plays the reveal of the upload icon again when it comes back after a preview', async () => {
    const state = await put.page.evaluate(async () => {
      const zone = document.getElementById('dropzone');
      const icon = document.getElementById('dropzone-icon');
      // The reveal of the start runs to its end.
      await Promise.all(icon.getAnimations().map((a) => a.finished));
      const before = icon.getAnimations().map((a) => a.playState);
      zone.classList.add('has-image');
      getComputedStyle(icon).display;
      zone.classList.remove('has-image');
      getComputedStyle(icon).display;
      const again = icon
        .getAnimations()
        .map((a) => [a.animationName, a.playState, a.currentTime < 500]);
      return { before, again };
    });
    assert.deepEqual(state.before, ['finished']);
    assert.deepEqual(state.again, [['icon-reveal', 'running', true]]);
  });

  it('serves both pictures as SVG drawings with the stated colours', async () => {
    // Read from outside the page: its own policy allows it no connection.
    const texts = {};
    for (const name of ['pdf_icon.svg', 'logo_corvane.svg']) {
      texts[name] = await (await put.page.request.get(new URL(name, put.page.url()).href)).text();
    }
    const pics = await put.page.evaluate((t) => {
      const get = (name) => {
        const svg = new DOMParser().parseFromString(t[name], 'image/svg+xml').documentElement;
        return { text: t[name], viewBox: svg.getAttribute('viewBox') };
      };
      return { pdf: get('pdf_icon.svg'), logo: get('logo_corvane.svg') };
    }, texts);
    assert.equal(pics.pdf.viewBox, '0 0 75.3 92.6');
    for (const colour of ['#ff2116', '#f5f5f5', '#2c2c2c'])
      assert.ok(pics.pdf.text.includes(colour), colour);
    const [, , w, h] = pics.logo.viewBox.split(' ').map(Number);
    assert.equal(w, h, 'square logo');
    assert.ok(pics.logo.text.includes('#2a30a0'));
  });
});
